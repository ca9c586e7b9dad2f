/*
 * Converts Options to JSON and applies JSON changes back, checking the kind of each value.
 * apply_json finds each key in the setters() table, whose entries read the value through take()
 * and assign the field; validate then checks ranges that a type check cannot see. Settings::patch
 * runs both on a copy under its lock, so an OptionError from either leaves the live options as
 * they were. A new changeable setting needs an entry in to_json and one in the table.
 */
#include "options.hpp"

#include <functional>
#include <map>

namespace refsvc {

using nlohmann::json;

// Includes the fixed settings, which apply_json refuses, so this output cannot be sent back whole
// as a patch. `verbose` is not reported.
json Options::to_json() const {
    return {
        {"host", host},
        {"port", port},
        {"https", https},
        {"tls_dir", tls_dir.string()},
        {"plain_port", plain_port},
        {"data_dir", data_dir.string()},
        {"workers", workers},
        {"auto_approve", auto_approve},
        {"device_interval", device_interval},
        {"device_expires_in", device_expires_in},
        {"slow_down", slow_down},
        {"login", login},
        {"max_bytes", max_bytes},
        {"monthly_limit", monthly_limit},
        {"layouts", layouts},
        {"styles", styles},
        {"fonts", fonts},
        {"default_layout", default_layout},
        {"default_style", default_style},
        {"default_font", default_font},
        {"videos_per_clip", videos_per_clip},
        {"final_status", final_status},
        {"instant", instant},
        {"hold", hold},
        {"caption_text", caption_text},
        {"absolute_urls", absolute_urls},
        {"latest_version", latest_version},
        {"latest_notes", latest_notes},
        {"installer", installer.string()},
        {"installer_size", installer_size},
        {"installer_sha256", installer_sha256},
        {"installer_url", installer_url},
        {"absolute_installer_url", absolute_installer_url},
        {"installer_chunked", installer_chunked},
    };
}

namespace {

using Setter = std::function<void(Options&, const json&)>;

// T is the field's own type and selects the check, which throws with the key's name before
// anything is converted. The bool branch must come first, since bool is an integral type too. The
// last branch is for lists of strings and accepts an empty one.
template <typename T> T take(const json& v, const char* key) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean())
            throw OptionError(std::string(key) + " must be a boolean");
    } else if constexpr (std::is_integral_v<T>) {
        if (!v.is_number_integer())
            throw OptionError(std::string(key) + " must be an integer");
        // Unsigned values skip the sign test: read as int64_t, one above its maximum would appear
        // negative.
        if (v.is_number_unsigned() ? false : v.get<std::int64_t>() < 0)
            throw OptionError(std::string(key) + " must not be negative");
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string())
            throw OptionError(std::string(key) + " must be a string");
    } else {
        if (!v.is_array())
            throw OptionError(std::string(key) + " must be an array of strings");
        for (const auto& e : v)
            if (!e.is_string())
                throw OptionError(std::string(key) + " must be an array of strings");
    }
    return v.get<T>();
}

// Makes the JSON key and the field name the same word and takes the type from the field.
// `installer` is written out by hand because it is a path, which take() would send to its array
// branch.
#define REFSVC_FIELD(name)                                                                         \
    {                                                                                              \
#name, [](Options & o, const json& v) { o.name = take<decltype(o.name)>(v, #name); }       \
    }

// Built on the first call and only read afterwards, so concurrent callers can share it.
const std::map<std::string, Setter>& setters() {
    static const std::map<std::string, Setter> table{
        REFSVC_FIELD(auto_approve),
        REFSVC_FIELD(device_interval),
        REFSVC_FIELD(device_expires_in),
        REFSVC_FIELD(slow_down),
        REFSVC_FIELD(login),
        REFSVC_FIELD(max_bytes),
        REFSVC_FIELD(monthly_limit),
        REFSVC_FIELD(layouts),
        REFSVC_FIELD(styles),
        REFSVC_FIELD(fonts),
        REFSVC_FIELD(default_layout),
        REFSVC_FIELD(default_style),
        REFSVC_FIELD(default_font),
        REFSVC_FIELD(videos_per_clip),
        REFSVC_FIELD(final_status),
        REFSVC_FIELD(instant),
        REFSVC_FIELD(hold),
        REFSVC_FIELD(caption_text),
        REFSVC_FIELD(absolute_urls),
        REFSVC_FIELD(latest_version),
        REFSVC_FIELD(latest_notes),
        {"installer",
         [](Options& o, const json& v) { o.installer = take<std::string>(v, "installer"); }},
        REFSVC_FIELD(installer_size),
        REFSVC_FIELD(installer_sha256),
        REFSVC_FIELD(installer_url),
        REFSVC_FIELD(absolute_installer_url),
        REFSVC_FIELD(installer_chunked),
    };
    return table;
}

#undef REFSVC_FIELD

} // namespace

// Writes straight into `opts`: when a later key throws, the earlier ones stay applied. Pass a
// copy, as Settings::patch does, to keep a failed change from showing.
void apply_json(Options& opts, const json& patch) {
    if (!patch.is_object())
        throw OptionError("settings must be a JSON object");
    // None of these is in the table; the separate list gives them a clearer message than "unknown
    // setting".
    static const char* const fixed[] = {"host",       "port",     "https",  "tls_dir",
                                        "plain_port", "data_dir", "workers"};
    for (const auto& [key, value] : patch.items()) {
        for (const char* name : fixed)
            if (key == name)
                throw OptionError(key + " is fixed while the service runs");
        const auto it = setters().find(key);
        if (it == setters().end())
            throw OptionError("unknown setting: " + key);
        it->second(opts, value);
    }
}

// Throws at the first value out of range; the limits themselves are allowed, so videos_per_clip
// may be 0 or 10. It runs at start and after each patch, but `workers`, `plain_port` and `https`
// cannot change in a patch.
void validate(const Options& opts) {
    if (opts.final_status != "done" && opts.final_status != "failed" &&
        opts.final_status != "needs_review")
        throw OptionError("final_status must be done, failed or needs_review");
    if (opts.videos_per_clip < 0 || opts.videos_per_clip > 10)
        throw OptionError("videos_per_clip must be between 0 and 10");
    if (opts.device_interval < 0)
        throw OptionError("device_interval must not be negative");
    if (opts.workers < 1 || opts.workers > 16)
        throw OptionError("workers must be between 1 and 16");
    // -1 means no plain listener, and 0 asks for any free port.
    if (opts.plain_port > 65535 || opts.plain_port < -1)
        throw OptionError("plain_port must be a port");
    if (opts.plain_port >= 0 && !opts.https)
        throw OptionError("--plain-port goes with --https");
}

} // namespace refsvc
