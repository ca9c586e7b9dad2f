#pragma once

#include <string>

namespace kestrune::meld {

// One whole line on standard output, flushed at once: the trigger, the folder
// watch and every upload print from their own threads, and whoever reads the
// output (a terminal or a pipe) sees each line as it happens.
void say(const std::string& line);

} // namespace kestrune::meld
