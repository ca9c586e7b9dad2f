// Program entry: the helper face when a helper flag is given, else the tray.
#include "app/app.hpp"
#include "app/display_check.hpp"
#include "app/single_instance.hpp"
#include "app/tray_host.hpp"
#include "cli/command_line.hpp"
#include "cli/helper.hpp"
#include "kestrune/platform/folders.hpp"
#include "kestrune/platform/shared_library.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "kestrune/storage.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// `Kestrune --quit`: asks the running tray to end, so an autostarted tray
// without an icon can be ended without a task manager.
int quit_main() {
    if (kestrune::app::SingleInstance::ask_to_quit()) {
        std::cout << "Kestrune is quitting" << std::endl;
        return 0;
    }
    std::cout << "Kestrune is not running" << std::endl;
    return 1;
}

// The tray module beside the executable (a build tree, the Windows folder),
// else in the private library folder of an installed program.
std::unique_ptr<kestrune::platform::SharedLibrary> load_tray_module() {
    const std::filesystem::path here = kestrune::platform::executable_dir();
    auto beside = std::make_unique<kestrune::platform::SharedLibrary>(
        (here / kestrune::app::TRAY_MODULE).string());
#if defined(KESTRUNE_TRAY_MODULE_DIR)
    if (!beside->loaded()) {
        return std::make_unique<kestrune::platform::SharedLibrary>(
            (here / KESTRUNE_TRAY_MODULE_DIR / kestrune::app::TRAY_MODULE)
                .lexically_normal()
                .string());
    }
#endif
    return beside;
}

int tray_main(int argc, char** argv, const std::vector<std::string>& args) {
    const kestrune::app::SingleInstance instance;
    if (!instance.acquired()) {
        std::cout << "Kestrune is already running" << std::endl;
        return 0;
    }
    // Qt would abort the process without a display; say it in one sentence.
    if (!kestrune::app::display_available(kestrune::app::system_display_probe())) {
        std::cout << kestrune::app::NO_DISPLAY_MESSAGE << std::endl;
        return 1;
    }
    const bool background = std::find(args.begin(), args.end(), "--background") != args.end();
    auto settings =
        std::make_shared<kestrune::settings::Settings>(kestrune::config_dir() / "desktop.json");
    kestrune::app::App app(settings);
    // The thread only ever ends the process; it is not waited for.
    std::thread([&instance, &app] {
        if (instance.wait_for_quit_request() && !app.quit()) {
            kestrune::cli::end_process(0);
        }
    }).detach();

    const auto module = load_tray_module();
    kestrune::app::RunTray run_tray = nullptr;
    if (module->loaded() && module->resolve(kestrune::app::RUN_TRAY_SYMBOL, run_tray)) {
        // Detached clip, upload and sign-in threads are not waited for (a raw
        // clip already saved stays in "raw").
        kestrune::cli::end_process(run_tray(&app, background ? 1 : 0, argc, argv));
    }
    // Without the tray module the hotkey and the status loop still make clips.
    app.toast(std::string("The tray icon is unavailable (") + kestrune::app::TRAY_MODULE +
              " not found); Kestrune keeps running. To quit it, run \"Kestrune --quit\".");
    app.up(background);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = kestrune::platform::program_arguments(argc, argv);
    if (kestrune::cli::wants_helper(args)) {
        kestrune::cli::end_process(kestrune::cli::helper_main(args));
    }
    if (std::find(args.begin(), args.end(), "--quit") != args.end()) {
        return quit_main();
    }
    try {
        return tray_main(argc, argv, args);
    } catch (const std::exception& error) {
        std::cerr << "Kestrune: " << error.what() << std::endl;
        return 1;
    }
}
