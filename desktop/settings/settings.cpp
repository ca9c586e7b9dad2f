#include "settings/settings.hpp"

#include "kestrune/hotkey.hpp"
#include "kestrune/platform/files.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace kestrune::settings {
namespace fs = std::filesystem;

const json DEFAULTS = {
    {"hotkey", "Ctrl+Shift+C"},
    {"seconds", 60},
    {"autostart", false},
    {"obs_port", 4455},
    {"obs_password", ""},
    {"meld_port", 13376},
    {"meld_clips_dir", ""},
    {"save_dir", ""},
    {"layout", ""},
    {"style", ""},
    {"font", ""},
    // While OBS streams: "gentle", "after_stream" or "full_speed", and the
    // gentle cap in kbit/s (0: half the stream's video bitrate).
    {"while_live", "gentle"},
    {"live_upload_kbps", 0},
};

namespace {

constexpr long long min_seconds = 30;
constexpr long long max_seconds = 120;
constexpr long long default_seconds = 60;
constexpr const char* default_hotkey = "Ctrl+Shift+C";

// Tells unset-like values from real ones: null, false, 0, "" and empty lists or objects.
bool is_falsy(const json& value) {
    return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
           (value.is_number() && value.get<double>() == 0.0) ||
           (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           ((value.is_array() || value.is_object()) && value.empty());
}

// A whole number of seconds, clamped; what cannot be read as one (text that
// is not all digits, lists, objects) counts as the default length.
long long clamp_seconds(const json& value) {
    double number = static_cast<double>(default_seconds);
    if (value.is_boolean()) {
        number = value.get<bool>() ? 1.0 : 0.0;
    } else if (value.is_number()) {
        number = std::trunc(value.get<double>());
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // Fewer than 12 digits fit in a long long, so stoll cannot overflow.
        if (!text.empty() && text.size() < 12 &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            number = static_cast<double>(std::stoll(text));
        }
    }
    number = std::clamp(number, static_cast<double>(min_seconds), static_cast<double>(max_seconds));
    return static_cast<long long>(number);
}

bool hotkey_parses(const json& value) {
    if (!value.is_string()) {
        return false;
    }
    try {
        (void)parse_hotkey(value.get<std::string>());
        return true;
    } catch (const HotkeyError&) {
        return false;
    }
}

enum class FileState { missing, usable, damaged };

// The file's object, and whether it was there and usable. A file that
// exists but cannot be read, is not JSON or holds something other than an
// object is damaged.
std::pair<json, FileState> read_object(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) {
        return {json::object(), error ? FileState::damaged : FileState::missing};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {json::object(), FileState::damaged};
    }
    std::stringstream text;
    text << in.rdbuf();
    json parsed = parse_or_discarded(text.str());
    if (!parsed.is_object()) {
        return {json::object(), FileState::damaged};
    }
    return {std::move(parsed), FileState::usable};
}

// Moves the damaged file to "<name>.bad" (replacing an older one); where it
// cannot be moved, a copy serves.
std::optional<fs::path> keep_damaged(const fs::path& path) {
    fs::path kept = path;
    kept += ".bad";
    std::error_code error;
    fs::rename(path, kept, error);
    if (!error) {
        return kept;
    }
    error.clear();
    fs::copy_file(path, kept, fs::copy_options::overwrite_existing, error);
    if (!error) {
        return kept;
    }
    return std::nullopt;
}

template <typename T>
T typed_or_default(const std::optional<json>& value, const std::string& key,
                   bool (json::*is_type)() const noexcept) {
    // The type test comes before get<T>, which would throw on a mismatch: a "seconds" default is
    // found for number(), while an unknown key ends in T{}.
    if (value && ((*value).*is_type)()) {
        return value->get<T>();
    }
    if (const auto it = DEFAULTS.find(key); it != DEFAULTS.end() && ((*it).*is_type)()) {
        return it->get<T>();
    }
    return T{};
}

} // namespace

Settings::Settings(fs::path path) : path_(std::move(path)), values_(DEFAULTS) {
    const auto [stored, state] = read_object(path_);
    if (state == FileState::damaged) {
        damaged_copy_ = keep_damaged(path_);
    }
    for (const auto& [key, value] : stored.items()) {
        values_[key] = value;
    }
    const json& seconds = values_["seconds"];
    values_["seconds"] = is_falsy(seconds) ? default_seconds : clamp_seconds(seconds);
    if (!hotkey_parses(values_["hotkey"])) {
        values_["hotkey"] = default_hotkey;
    }
}

// Returns a copy, so the value stays valid after the lock is released.
std::optional<json> Settings::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (const auto it = values_.find(key); it != values_.end()) {
        return *it;
    }
    if (const auto it = DEFAULTS.find(key); it != DEFAULTS.end()) {
        return *it;
    }
    return std::nullopt;
}

std::string Settings::text(const std::string& key) const {
    return typed_or_default<std::string>(get(key), key, &json::is_string);
}

long long Settings::number(const std::string& key) const {
    return typed_or_default<long long>(get(key), key, &json::is_number);
}

bool Settings::flag(const std::string& key) const {
    return typed_or_default<bool>(get(key), key, &json::is_boolean);
}

void Settings::set(const json& values) {
    // Works on a copy and checks it before locking, so a hotkey that does not parse throws while
    // the values and the file are unchanged.
    json changes = values.is_object() ? values : json::object();
    if (const auto it = changes.find("hotkey"); it != changes.end()) {
        if (!it->is_string()) {
            throw HotkeyError("empty hotkey");
        }
        *it = parse_hotkey(it->get<std::string>()).label;
    }
    if (const auto it = changes.find("seconds"); it != changes.end()) {
        *it = clamp_seconds(*it);
    }
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : changes.items()) {
        values_[key] = value;
    }
    // Calling save() here would lock mutex_ a second time.
    save_locked();
}

void Settings::set(const std::string& key, json value) {
    set(json{{key, std::move(value)}});
}

void Settings::save() const {
    std::lock_guard lock(mutex_);
    save_locked();
}

void Settings::save_locked() const {
    if (path_.has_parent_path()) {
        fs::create_directories(path_.parent_path());
    }
    // The new file takes the old one's mode: an old file others could read
    // (from an earlier version, or made by hand) is narrowed first.
    std::error_code error;
    if (fs::exists(path_, error)) {
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, error);
    }
    platform::write_file_atomic(path_, dump_indented(values_, 2), /*owner_only=*/true);
}

} // namespace kestrune::settings
