#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace kestrune::cli {

struct HelperContext;

// One handler per command; each emits its events and gives the exit code.
int cmd_unlink(HelperContext& ctx);
int cmd_status(HelperContext& ctx);
int cmd_recent(HelperContext& ctx);
int cmd_preview(HelperContext& ctx);
int cmd_chat(HelperContext& ctx);
int cmd_poll_triggers(HelperContext& ctx);
int cmd_process(HelperContext& ctx);
int cmd_retry(HelperContext& ctx);
int cmd_selftest(HelperContext& ctx);
int cmd_link(HelperContext& ctx);
int cmd_check_update(HelperContext& ctx);
int cmd_download_update(HelperContext& ctx);
int cmd_install_update(HelperContext& ctx);

// One helper command. The flags that select the helper face, the parser's
// options and help lines, and the dispatch all read COMMANDS, so they cannot
// drift apart.
struct Command {
    std::string_view flag;
    std::string_view value_name; // placeholder in the usage text; empty: no value
    std::string_view help;
    int (*handler)(HelperContext&);
    bool reaches_service; // makes requests to the service (needs libcurl)
    bool reads_token;     // its requests carry the device's token

    constexpr bool takes_value() const { return !value_name.empty(); }
};

// The commands in their documented order, which the help text keeps.
inline constexpr std::array<Command, 14> COMMANDS{{
    {"--status", "", "report whether this computer is linked, and the account", cmd_status, true,
     true},
    {"--link", "", "link this computer to an account in the browser", cmd_link, true, false},
    {"--process", "FILE", "turn a saved replay into Shorts", cmd_process, true, true},
    {"--retry", "", "finish the clips parked while the service was away", cmd_retry, true, true},
    {"--recent", "", "list the newest finished clips", cmd_recent, false, false},
    {"--unlink", "", "forget this computer's link", cmd_unlink, false, false},
    {"--selftest", "", "offline packaging check: ffmpeg, trim, log file, JSON output (no upload)",
     cmd_selftest, false, false},
    {"--check-update", "", "ask whether a newer version is published", cmd_check_update, true,
     false},
    {"--install-update", "", "download, verify and start the newer installer", cmd_install_update,
     true, false},
    {"--download-update", "", "download and verify the newer installer", cmd_download_update, true,
     false},
    {"--preview", "", "download /api/preview.png for --layout/--style/--font/--caption-position",
     cmd_preview, true, false},
    {"--chat-get", "", "read the chat-command settings", cmd_chat, true, true},
    {"--chat-set", "JSON", "save chat-command settings given as a JSON object", cmd_chat, true,
     true},
    {"--poll-triggers", "", "fetch chat triggers waiting for this computer", cmd_poll_triggers,
     true, true},
}};

// The flags that select the helper face, in their documented order.
inline constexpr std::array<std::string_view, COMMANDS.size()> CLI_FLAGS = [] {
    std::array<std::string_view, COMMANDS.size()> flags{};
    std::transform(COMMANDS.begin(), COMMANDS.end(), flags.begin(),
                   [](const Command& command) { return command.flag; });
    return flags;
}();

// The command given by exactly this flag, or nullptr.
constexpr const Command* find_command(std::string_view flag) {
    const auto* found =
        std::find_if(COMMANDS.begin(), COMMANDS.end(),
                     [flag](const Command& command) { return command.flag == flag; });
    return found == COMMANDS.end() ? nullptr : found;
}

} // namespace kestrune::cli
