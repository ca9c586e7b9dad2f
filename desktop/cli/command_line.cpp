/*
 * Decides whether a command line is meant for the helper and turns it into HelperArgs with CLI11.
 * wants_helper only looks for known words; parse_args does the strict reading and gives back
 * either the arguments or an exit code, with usage already printed. COMMANDS drives both the
 * options registered and the loop that finds which one was given, so a new command needs only its
 * table entry here. run_line works on the raw arguments, apart from the parser, so a rejected
 * command line can be logged too.
 */
#include "command_line.hpp"

#include "kestrune/client.hpp"
#include "kestrune/clip_length.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace kestrune::cli {

namespace {

// The helper's options besides its commands; a command line with one of them
// is meant for the helper even when its command is missing or misspelt, and
// the helper says so instead of the tray starting (or saying it runs).
constexpr std::string_view HELPER_OPTIONS[] = {
    "--help",           "-h",
    "--seconds",        "--layout",
    "--style",          "--font",
    "--scene",          "--no-browser",
    "--save-dir",       "--caption-position",
    "--progress",       "--upload-kbps",
    "--keep-for-later", "--live",
};

// Without '=' find gives npos and substr keeps the whole argument. "--seconds=30" is looked up as
// "--seconds", while "--second" matches nothing.
bool is_helper_word(std::string_view arg) {
    // "--flag=value" is the flag.
    const std::string_view flag = arg.substr(0, arg.find('='));
    return std::find(CLI_FLAGS.begin(), CLI_FLAGS.end(), flag) != CLI_FLAGS.end() ||
           std::find(std::begin(HELPER_OPTIONS), std::end(HELPER_OPTIONS), flag) !=
               std::end(HELPER_OPTIONS);
}

} // namespace

// Position does not matter: one known word anywhere is enough, and an empty list gives false.
bool wants_helper(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& arg) { return is_helper_word(arg); });
}

std::variant<HelperArgs, ParseExit> parse_args(const std::vector<std::string>& args) {
    HelperArgs parsed;
    // CLI11 fills plain strings; "given" is known from each option's count.
    std::string value;
    std::string layout;
    std::string style;
    std::string font;
    std::string caption_position;
    std::string save_dir;
    CLI::App app{"Kestrune helper: one service operation, reported as JSON event lines",
                 "Kestrune"};
    app.get_formatter()->column_width(30);

    auto* commands = app.add_option_group("command", "exactly one of");
    std::array<CLI::Option*, COMMANDS.size()> given{};
    // Commands that take a value all write to the same `value`. That works because the group lets
    // exactly one command through.
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
        const Command& command = COMMANDS[i];
        const std::string name(command.flag);
        const std::string help(command.help);
        given[i] = command.takes_value() ? commands->add_option(name, value, help)
                                               ->type_name(std::string(command.value_name))
                                         : commands->add_flag(name, help);
    }
    // No command, or two of them, makes parse throw, which ends in exit code 2 below.
    commands->require_option(1);

    app.add_option("--seconds", parsed.seconds,
                   "clip length in seconds (" + std::to_string(MIN_CLIP_SECONDS) + ".." +
                       std::to_string(MAX_CLIP_SECONDS) + ")");
    // Pairs each option with the field it fills after parsing. The fields are optional, so "not
    // given" stays distinct from an empty text.
    const std::pair<CLI::Option*, std::optional<std::string>*> texts[] = {
        {app.add_option("--layout", layout, "layout key"), &parsed.layout},
        {app.add_option("--style", style, "caption style key"), &parsed.style},
        {app.add_option("--font", font, "caption font key"), &parsed.font},
        {app.add_option("--caption-position", caption_position, "caption position key"),
         &parsed.caption_position},
        {app.add_option("--save-dir", save_dir, "output root folder")->type_name("FOLDER"),
         &parsed.save_dir},
    };
    app.add_option("--scene", parsed.scene, "scene name for the raw file name");
    app.add_flag("--no-browser", parsed.no_browser, "do not open the browser for --link");
    std::uint64_t upload_kbps = 0;
    auto* cap = app.add_option("--upload-kbps", upload_kbps,
                               "cap clip uploads of --process/--retry at KBPS kbit/s (at least " +
                                   std::to_string(MIN_UPLOAD_KBPS) + ")")
                    ->type_name("KBPS")
                    ->check(CLI::PositiveNumber);
    app.add_flag("--keep-for-later", parsed.keep_for_later,
                 "--process: keep the clip and upload it after the stream, not now");
    app.add_flag("--live", parsed.live,
                 "--process/--retry: OBS is streaming; clips kept for later stay parked");
    app.add_flag("--progress", parsed.progress,
                 "with --process and --retry: also print each clip's stages as events");

    // CLI11 takes a vector from its back, so it wants the arguments in reverse: {"--process",
    // "a.mp4"} is passed as {"a.mp4", "--process"}.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so its handler has to stay first; otherwise --help
        // would be reported as an error with code 2.
        std::cout << app.help() << std::flush;
        return ParseExit{0};
    } catch (const CLI::ParseError& error) {
        std::cerr << app.help() << "Kestrune: error: " << error.what() << std::endl;
        return ParseExit{2};
    }
    // The flag is copied from the table rather than from the typed text, so find_command matches
    // it later. A command without a value leaves parsed.value unset.
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
        if (given[i]->count() > 0) {
            parsed.command = COMMANDS[i].flag;
            if (COMMANDS[i].takes_value()) {
                parsed.value = value;
            }
        }
    }
    // Copied only when given: without the option the field stays empty instead of holding a cap of
    // 0.
    if (cap->count() > 0) {
        parsed.upload_kbps = upload_kbps;
    }
    for (const auto& [option, target] : texts) {
        if (option->count() > 0) {
            *target = *option->results().rbegin();
        }
    }
    return parsed;
}

// Masking goes by how an argument starts: {"--process", "/v/a.mp4"} becomes "run --process
// <path>".
std::string run_line(const std::vector<std::string>& args) {
    std::string line = "run";
    for (const auto& arg : args) {
        const bool is_path =
            arg.rfind('/', 0) == 0 || arg.rfind("C:", 0) == 0 || arg.rfind("D:", 0) == 0;
        line += ' ';
        line += is_path ? "<path>" : arg;
    }
    return line;
}

} // namespace kestrune::cli
