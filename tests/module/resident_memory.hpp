// A process's resident memory, from the kernel's own count (Linux).
#pragma once

#include <fstream>
#include <string>

namespace kestrune::testing {

// VmRSS of the process `pid` ("self" for this one) in KiB; -1 when unknown.
inline long residentKiB(const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

} // namespace kestrune::testing
