#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kestrune {

using json = nlohmann::ordered_json;

// One line of ASCII JSON with ", " between members and ": " after keys; every
// non-ASCII character is escaped as \uXXXX (surrogate pairs above U+FFFF).
// Event lines, the device file and parked jobs are all written this way.
std::string dump_line(const json& value);

// ASCII JSON indented by `indent` spaces, with "," ending each line and ": "
// after keys, as the sidecars and settings files are written.
std::string dump_indented(const json& value, int indent);

// Parses JSON text; gives a discarded value instead of throwing.
json parse_or_discarded(const std::string& text);

} // namespace kestrune
