#include "obsconfig/obs_process.hpp"

#include "kestrune/ascii.hpp"
#include "kestrune/platform/programs.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "kestrune/process.hpp"

#include <chrono>
#include <exception>

namespace kestrune::obsconfig {

bool obs_running() {
    RunOptions options;
    options.timeout = std::chrono::seconds(10);
    try {
#if defined(_WIN32)
        RunResult result = run_hidden({platform::utf8_text(platform::system_program("tasklist")),
                                       "/FI", "IMAGENAME eq obs64.exe", "/NH"},
                                      options);
        std::transform(result.out.begin(), result.out.end(), result.out.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        return result.out.find("obs64.exe") != std::string::npos;
#else
        return run_hidden({"pgrep", "-ix", "obs"}, options).exit_code == 0;
#endif
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace kestrune::obsconfig
