// kestrune-meld: the stand-alone helper beside Meld Studio. Runs until killed.
#include "kestrune/platform/text_encoding.hpp"
#include "options.hpp"
#include "startup.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args = kestrune::platform::program_arguments(argc, argv);
    const auto parsed = kestrune::meld::parse_helper_options(args);
    // After help or a refused argument the text is already printed; only the exit code, 0 or 2, is
    // left to pass on.
    if (const auto* exit = std::get_if<kestrune::meld::OptionsExit>(&parsed)) {
        return exit->code;
    }
    // Catches what ends startup, such as a failed device link. Errors in the watch loop are
    // handled there.
    try {
        return kestrune::meld::run_helper(std::get<kestrune::meld::HelperOptions>(parsed));
    } catch (const std::exception& error) {
        std::cerr << "Kestrune: " << error.what() << std::endl;
        return 1;
    }
}
