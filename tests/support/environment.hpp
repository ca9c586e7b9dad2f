// Changing this test program's own environment, the same way on every
// platform: the library reads it through platform::env, which on Windows is
// the wide environment, so a change must land there too.
#pragma once

#include <optional>
#include <string>

namespace kestrune::testing {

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
