#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::obsconfig {

// Keys and values of one INI section; a later duplicate key wins.
using IniSection = std::map<std::string, std::string>;

// Keys to write, in the order new ones are added.
using IniValues = std::vector<std::pair<std::string, std::string>>;

// The keys of section `section` ("[section]") in INI text. Lines without "="
// and lines of other sections are ignored; keys and values are trimmed.
IniSection ini_get_section(std::string_view text, std::string_view section);

// `text` with the given keys set in `section`, every other line kept as it
// was. An existing key is replaced where it first stands; missing keys follow
// the section's last non-blank line; a missing section is appended. Lines end
// in CR LF when the text has CR LF anywhere, else LF, the last one included.
std::string ini_set_section(std::string_view text, std::string_view section,
                            const IniValues& values);

} // namespace kestrune::obsconfig
