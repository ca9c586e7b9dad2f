// A private X server for the tests: Xvfb on the first free display, which it
// reports itself (-displayfd), so parallel test runs never collide.
#pragma once

#include "child.hpp"

#include <memory>
#include <string>

namespace meldtest {

class Xvfb {
  public:
    Xvfb();
    const std::string& display() const { return display_; } // e.g. ":3"

    // Presses a key combination on this display through XTEST, as a user
    // would ("ctrl+alt+c"); throws when xdotool fails.
    void press(const std::string& keys) const;

  private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

} // namespace meldtest
