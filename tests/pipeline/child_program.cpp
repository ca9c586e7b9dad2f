// A child process that does what its arguments say, in order, for the tests
// of starting programs and of locks held across processes. The same program
// on every platform, so those tests need no shell.
//
//   out TEXT, err TEXT     write TEXT to standard output, standard error
//   zeros-out N, zeros-err N   write N zero bytes there
//   echo-input             copy standard input to standard output
//   close                  close both output streams
//   sleep MS               wait
//   lock FILE              take FILE's job lock, write "y" (or "n"), and hold it
//   exit N                 end with exit code N
#include "kestrune/job_lock.hpp"
#include "kestrune/platform/text_encoding.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

void write_zeros(std::FILE* stream, long count) {
    const std::vector<char> zeros(65536, '\0');
    for (long left = count; left > 0;) {
        const long chunk = left < 65536 ? left : 65536;
        std::fwrite(zeros.data(), 1, static_cast<std::size_t>(chunk), stream);
        left -= chunk;
    }
    std::fflush(stream);
}

} // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Bytes as written, without "\r" before each "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::vector<std::string> args = kestrune::platform::program_arguments(argc, argv);
    std::optional<kestrune::JobLock> held;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& action = args[i];
        const std::string value = i + 1 < args.size() ? args[i + 1] : "";
        if (action == "echo-input") {
            for (int c = std::getchar(); c != EOF; c = std::getchar()) {
                std::putchar(c);
            }
            std::fflush(stdout);
            continue;
        }
        if (action == "close") {
            std::fclose(stdout);
            std::fclose(stderr);
            continue;
        }
        ++i; // every other action takes a value
        if (action == "out" || action == "err") {
            std::FILE* stream = action == "out" ? stdout : stderr;
            std::fputs(value.c_str(), stream);
            std::fflush(stream);
        } else if (action == "zeros-out" || action == "zeros-err") {
            write_zeros(action == "zeros-out" ? stdout : stderr, std::stol(value));
        } else if (action == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
        } else if (action == "lock") {
            held = kestrune::JobLock::try_acquire(kestrune::platform::utf8_path(value));
            std::fputs(held ? "y" : "n", stdout);
            std::fflush(stdout);
        } else if (action == "exit") {
            return std::stoi(value);
        } else {
            std::fprintf(stderr, "unknown action %s\n", action.c_str());
            return 99;
        }
    }
    return 0;
}
