#include "command_line.hpp"

#include "kestrune/client.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

namespace kestrune::cli {

bool wants_helper(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return std::find(CLI_FLAGS.begin(), CLI_FLAGS.end(), arg) != CLI_FLAGS.end();
    });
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
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
        const Command& command = COMMANDS[i];
        const std::string name(command.flag);
        const std::string help(command.help);
        given[i] = command.takes_value() ? commands->add_option(name, value, help)
                                               ->type_name(std::string(command.value_name))
                                         : commands->add_flag(name, help);
    }
    commands->require_option(1);

    app.add_option("--seconds", parsed.seconds, "clip length in seconds (10..120)");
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

    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        return ParseExit{0};
    } catch (const CLI::ParseError& error) {
        std::cerr << app.help() << "Kestrune: error: " << error.what() << std::endl;
        return ParseExit{2};
    }
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
        if (given[i]->count() > 0) {
            parsed.command = COMMANDS[i].flag;
            if (COMMANDS[i].takes_value()) {
                parsed.value = value;
            }
        }
    }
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
