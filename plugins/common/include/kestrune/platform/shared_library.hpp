#pragma once

#include <string>

namespace kestrune::platform {

// A library loaded at run time, for dependencies that most runs never need:
// loading them with the program would make every helper start slower.
class SharedLibrary {
  public:
    // When the functions of the library's own dependencies are bound: all
    // while it loads, or each at its first call. Most of what a big library
    // pulls in is never called, and binding it all can take longer than the
    // loading itself.
    enum class Binding { at_load, at_first_call };

    // Loads the library; check loaded() before asking for symbols.
    explicit SharedLibrary(const std::string& name, Binding binding = Binding::at_load);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    // Loaded libraries stay loaded: their code may be running on other threads
    // until the process ends.
    ~SharedLibrary() = default;

    bool loaded() const { return handle_ != nullptr; }

    // Sets `target` to the function `name`; false when it is missing.
    template <typename Fn> bool resolve(const char* name, Fn& target) const {
        target = reinterpret_cast<Fn>(address(name));
        return target != nullptr;
    }

  private:
    void* address(const char* name) const;
    void* handle_ = nullptr;
};

} // namespace kestrune::platform
