// Program entry: the helper face when a helper flag is given, else the tray.
#include "app/single_instance.hpp"
#include "cli/command_line.hpp"
#include "cli/helper.hpp"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

int tray_main(const std::vector<std::string>& /*args*/) {
    const kestrune::app::SingleInstance instance;
    if (!instance.acquired()) {
        std::cout << "Kestrune is already running" << std::endl;
        return 0;
    }
    std::cerr << "Kestrune Desktop (the tray application) is not built yet; "
                 "use one of the helper flags, for example --status."
              << std::endl;
    return 3;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (kestrune::cli::wants_helper(args)) {
        return kestrune::cli::helper_main(args);
    }
    try {
        return tray_main(args);
    } catch (const std::exception& error) {
        std::cerr << "Kestrune: " << error.what() << std::endl;
        return 1;
    }
}
