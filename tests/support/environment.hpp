// Changing this test program's own environment, the same way on every
// platform: the library reads it through platform::env, which on Windows is
// the wide environment, so a change must land there too.
#pragma once

#include <optional>
#include <string>

namespace kestrune::testing {

// What separates the folders of PATH.
#if defined(_WIN32)
inline constexpr char path_separator = ';';
#else
inline constexpr char path_separator = ':';
#endif

// The file name of a program called `name` (on Windows with ".exe").
inline std::string program_file(const std::string& name) {
#if defined(_WIN32)
    return name + ".exe";
#else
    return name;
#endif
}

// Sets `name` to `value` (UTF-8); nothing removes it.
void set_env(const std::string& name, const std::optional<std::string>& value);

// Sets a variable for one scope and puts the old value back afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace kestrune::testing
