#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

using json = nlohmann::ordered_json;

// Nesting deeper than this is refused when parsing and cut when writing: no
// reply, file or message this program reads needs more, and copying or
// writing a deeper value would recurse without bound.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// One line of ASCII JSON with ", " between members and ": " after keys; every
// non-ASCII character is escaped as \uXXXX (surrogate pairs above U+FFFF).
// Event lines, the device file and parked jobs are all written this way.
// Members nested deeper than MAX_JSON_DEPTH are written as null.
std::string dump_line(const json& value);

// ASCII JSON indented by `indent` spaces, with "," ending each line and ": "
// after keys, as the sidecars and settings files are written.
std::string dump_indented(const json& value, int indent);

// Parses JSON text; gives a discarded value instead of throwing, also for
// text nested deeper than MAX_JSON_DEPTH.
json parse_or_discarded(const std::string& text);

// --- Readers of values from outside (files, service replies, messages) ------
// Each gives its fallback when `object` is not an object, the key is absent
// or the value has another type; none of them throws.

// The member `key`, or null.
json member_or_null(const json& object, std::string_view key);

// A string member as it is.
std::optional<std::string> optional_text(const json& object, std::string_view key);
std::string text_or(const json& object, std::string_view key, std::string_view fallback = "");

// A value as text for messages: a string as it is, anything else as JSON.
std::string shown_text(const json& value);
// A member as text for messages: empty when absent or null, else shown_text.
std::string shown_text(const json& object, std::string_view key);

// A whole number (an integer, or a float with no fraction) inside the range
// of long long.
long long int_or(const json& object, std::string_view key, long long fallback);
// A finite number.
double number_or(const json& object, std::string_view key, double fallback);
bool bool_or(const json& object, std::string_view key, bool fallback);

} // namespace kestrune
