#include "command_line.hpp"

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
    std::vector<std::pair<std::string, CLI::Option*>> flags;
    const auto flag = [&](const char* name, const char* help) {
        const std::string description(help);
        flags.emplace_back(name, commands->add_flag(name, description));
    };
    const auto valued = [&](const char* name, const char* placeholder, const char* help) {
        auto* option = commands->add_option(name, value, help)->type_name(placeholder);
        flags.emplace_back(name, option);
    };
    flag("--status", "report whether this computer is linked, and the account");
    flag("--link", "link this computer to an account in the browser");
    valued("--process", "FILE", "turn a saved replay into Shorts");
    flag("--recent", "list the newest finished clips");
    flag("--unlink", "forget this computer's link");
    flag("--selftest", "offline packaging check: ffmpeg, trim, log file, JSON output (no upload)");
    flag("--check-update", "ask whether a newer version is published");
    flag("--install-update", "download, verify and start the newer installer");
    flag("--download-update", "download and verify the newer installer");
    flag("--preview", "download /api/preview.png for --layout/--style/--font/--caption-position");
    flag("--chat-get", "read the chat-command settings");
    valued("--chat-set", "JSON", "save chat-command settings given as a JSON object");
    flag("--poll-triggers", "fetch chat triggers waiting for this computer");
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
    for (const auto& [name, option] : flags) {
        if (option->count() > 0) {
            parsed.command = name;
        }
    }
    if (parsed.command == "--process" || parsed.command == "--chat-set") {
        parsed.value = value;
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
