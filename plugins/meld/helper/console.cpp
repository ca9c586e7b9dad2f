/*
 * Prints whole lines to standard output, with one process-wide mutex keeping the threads' lines
 * from mixing.
 */
#include "console.hpp"

#include <cstdio>
#include <mutex>

namespace kestrune::meld {

void say(const std::string& line) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace kestrune::meld
