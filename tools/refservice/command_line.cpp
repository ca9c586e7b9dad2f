/*
 * Turns the service's command-line arguments into an Options value plus a list of the options that
 * were actually given. Constructing a CommandLine registers the options with CLI11 and binds them
 * to its own members; parsing then writes into those members, and options() returns a copy with
 * the installer URL flags settled. parse_arguments runs these steps in order and reports CLI11's
 * exceptions as OptionError, so callers need not handle CLI11 types.
 */
#include "command_line.hpp"

#include <algorithm>

namespace refsvc {

namespace {

// Splits at commas and drops empty parts: "a,,b" gives a and b, and an empty text gives an empty
// list.
std::vector<std::string> split_list(const std::string& csv) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= csv.size()) {
        // find returns npos after the last comma; min turns that into the text's length, so the
        // last key needs no special case. For "a,b" the ends are 1 and 3, then start becomes 4 and
        // the loop stops.
        const std::size_t comma = std::min(csv.find(',', start), csv.size());
        if (comma > start)
            out.push_back(csv.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// The options keep references to `o` and to the flag, so both must outlive `app`.
// capture_default_str records the value a field has at registration, so the defaults must be set
// in `o` beforehand.
void add_options(CLI::App& app, Options& o, bool& relative_installer_url) {
    app.add_option("--host", o.host, "Address to listen on")->capture_default_str();
    app.add_option("--port", o.port, "Port to listen on; 0 picks a free one")
        ->capture_default_str();
    app.add_flag("--https", o.https, "Serve TLS with a generated certificate");
    app.add_option("--tls-dir", o.tls_dir, "Where cert.pem and key.pem live (made when missing)");
    app.add_option("--plain-port", o.plain_port,
                   "With --https, also serve plain HTTP on this port (0 picks one), same state");
    app.add_option("--data-dir", o.data_dir, "Where uploads and made videos are kept");
    app.add_option("--workers", o.workers, "Clips processed at the same time")
        ->capture_default_str();
    app.add_flag("-v,--verbose", o.verbose, "Log every request to standard error");

    app.add_flag("--auto-approve", o.auto_approve, "Approve every device code at once");
    app.add_option("--device-interval", o.device_interval, "Poll interval handed out")
        ->capture_default_str();
    app.add_option("--device-expires-in", o.device_expires_in, "Device code lifetime in seconds")
        ->capture_default_str();
    app.add_flag("--slow-down", o.slow_down, "Answer slow_down to polls faster than the interval");
    app.add_option("--login", o.login, "Account login of linked devices")->capture_default_str();

    app.add_option("--max-bytes", o.max_bytes, "Largest upload accepted")->capture_default_str();
    app.add_option("--monthly-limit", o.monthly_limit, "Clips per month")->capture_default_str();
    for (auto [flag, list] : {std::pair{"--layouts", &o.layouts}, std::pair{"--styles", &o.styles},
                              std::pair{"--fonts", &o.fonts}}) {
        // The callback replaces the whole list, so the given keys take the place of the defaults
        // and are not added to them. The lambda copies the pointer, which stays valid after the
        // loop as long as `o` lives.
        app.add_option_function<std::string>(
               flag, [list](const std::string& csv) { *list = split_list(csv); },
               "Comma-separated keys offered")
            ->type_name("KEY,KEY...");
    }
    app.add_option("--default-layout", o.default_layout)->capture_default_str();
    app.add_option("--default-style", o.default_style)->capture_default_str();
    app.add_option("--default-font", o.default_font)->capture_default_str();

    app.add_option("--videos-per-clip", o.videos_per_clip)->capture_default_str();
    app.add_option("--final-status", o.final_status, "How clips end")
        ->check(CLI::IsMember({"done", "failed", "needs_review"}))
        ->capture_default_str();
    app.add_flag("--instant", o.instant, "Finish clips at once without ffmpeg (serves the upload)");
    app.add_flag("--hold", o.hold, "Keep clips queued until released over /admin/config");
    app.add_option("--caption-text", o.caption_text)->capture_default_str();
    app.add_flag("--absolute-urls", o.absolute_urls, "Hand out absolute download and consent URLs");

    app.add_option("--latest-version", o.latest_version)->capture_default_str();
    app.add_option("--latest-notes", o.latest_notes)->capture_default_str();
    app.add_option("--installer", o.installer, "Installer file to publish")
        ->check(CLI::ExistingFile);
    app.add_option("--installer-size", o.installer_size,
                   "Size of the generated installer when no file is given")
        ->capture_default_str();
    app.add_option("--installer-sha256", o.installer_sha256, "Publish this digest instead");
    app.add_option("--installer-url", o.installer_url, "Publish this URL instead");
    app.add_flag("--absolute-installer-url", o.absolute_installer_url);
    // Stored outside Options, because it only cancels --absolute-installer-url; options() combines
    // the two.
    app.add_flag("--relative-installer-url", relative_installer_url, "The default");
    app.add_flag("--installer-chunked", o.installer_chunked, "Send the installer without a length");
}

} // namespace

CommandLine::CommandLine() {
    add_options(app_, opts_, relative_installer_url_);
}

// The relative flag wins when both are given, in whichever order they came. The stored values stay
// as parsed.
Options CommandLine::options() const {
    Options out = opts_;
    if (relative_installer_url_)
        out.absolute_installer_url = false;
    return out;
}

ParsedArgs parse_arguments(const std::vector<std::string>& args) {
    // A new object for each call, so option counts and values from an earlier parse cannot leak
    // into this one.
    CommandLine line;
    // CLI11 takes a vector in reverse order and consumes it.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        line.app().parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so its handler has to come first or the general one
        // would catch it.
        throw OptionError("--help is not an option of a running service");
    } catch (const CLI::ParseError& e) {
        throw OptionError(e.what());
    }
    ParsedArgs out{line.options(), {}};
    // A count above zero means the option was on the command line, even if its value equals the
    // default; the values alone could not show that. Names are reported in long form, so "-v"
    // appears as "--verbose".
    for (const CLI::Option* opt : line.app().get_options())
        if (opt->count() > 0 && !opt->get_lnames().empty())
            out.given.push_back("--" + opt->get_lnames().front());
    return out;
}

} // namespace refsvc
