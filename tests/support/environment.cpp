#include "environment.hpp"

#include "kestrune/platform/folders.hpp"

#include <cstdlib>
#include <stdexcept>

#if defined(_WIN32)
#include "platform/wide_text.hpp"
#endif

namespace kestrune::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
#if defined(_WIN32)
    // An empty value removes the variable, as Windows has no empty ones.
    const int rc =
        _wputenv_s(platform::widen(name).c_str(), value ? platform::widen(*value).c_str() : L"");
#else
    const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
#endif
    if (rc != 0) {
        throw std::runtime_error("cannot set the environment variable " + name);
    }
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(platform::env(name_.c_str())) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
    try {
        set_env(name_, old_);
    } catch (const std::exception&) {
        // Nothing better to do in a destructor; the next test sets its own.
    }
}

} // namespace kestrune::testing
