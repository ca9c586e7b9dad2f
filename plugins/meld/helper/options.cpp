/*
 * Turns the command line into HelperOptions, or into an exit code once help or an error has been
 * printed. A Parser ties each option to a field of its own HelperOptions; parsing fills them in,
 * and the clip length is clamped last. Later checks report through usage_error(), which prints in
 * the same form.
 */
#include "options.hpp"

#include "kestrune/client.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

namespace kestrune::meld {

namespace {

constexpr int min_seconds = 30;
constexpr int max_seconds = 120;

// The CLI app holds references to the fields of `options`, so both live in one object that is
// built in place and not copied.
struct Parser {
    CLI::App app{"Kestrune helper for Meld Studio", "kestrune-meld"};
    HelperOptions options;

    Parser() {
        // Set before the options are added, so it stands unless --api replaces it.
        options.api = default_api();
        app.get_formatter()->column_width(30);
        app.add_flag("--link", options.link, "link this device to your Kestrune account and exit");
        app.add_flag("--unlink", options.unlink, "forget the device link and exit");
        app.add_option("--api", options.api, "service base URL")->type_name("URL");
        app.add_option("--clips-dir", options.clips_dir, "Meld's clip output folder")
            ->type_name("FOLDER");
        app.add_option("--save-dir", options.save_dir,
                       "where Kestrune/raw + formatted go (default: clips dir)")
            ->type_name("FOLDER");
        app.add_option("--seconds", options.seconds,
                       "clip length 30-120 (Meld records at most 90 s)");
        app.add_option("--hotkey", options.hotkey, "global hotkey, e.g. <ctrl>+<alt>+c");
        app.add_option("--host", options.host, "Meld's WebSocket host");
        app.add_option("--port", options.port, "Meld's WebSocket port");
        app.add_option("--layout", options.layout, "caption layout");
        app.add_option("--style", options.style, "caption style");
        app.add_option("--font", options.font, "caption font");
    }
};

} // namespace

std::variant<HelperOptions, OptionsExit>
parse_helper_options(const std::vector<std::string>& args) {
    Parser parser;
    // CLI11 takes arguments off the end of a vector, so this overload of parse() expects them in
    // reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        parser.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::cout << parser.app.help() << std::flush;
        return OptionsExit{0};
    } catch (const CLI::ParseError& error) {
        std::cerr << parser.app.help() << "kestrune-meld: error: " << error.what() << std::endl;
        return OptionsExit{2};
    }
    // Out-of-range lengths are adjusted, not refused: 10 becomes 30 and 300 becomes 120.
    parser.options.seconds = std::clamp(parser.options.seconds, min_seconds, max_seconds);
    return parser.options;
}

int usage_error(const std::string& message) {
    // A fresh parser, needed only for its help text.
    Parser parser;
    std::cerr << parser.app.help() << "kestrune-meld: error: " << message << std::endl;
    return 2;
}

} // namespace kestrune::meld
