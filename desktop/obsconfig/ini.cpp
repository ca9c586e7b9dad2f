/*
 * Reads and edits INI text purely in memory, keeping no state between calls. Both public functions
 * cut the text into lines with split_lines and compare trimmed lines, so indentation does not hide
 * a header or a key. Reading collects pairs while inside the wanted section; writing changes the
 * list of lines, replacing or inserting entries, and then joins it with one kind of line ending.
 */
#include "obsconfig/ini.hpp"

#include "kestrune/ascii.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

namespace kestrune::obsconfig {
namespace {

using kestrune::ascii_trim;

// Lines without their terminators: LF, CR LF or a lone CR (old Mac files);
// a final terminator does not start another line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        // CR LF counts as one terminator: in "a\r\nb" the break is found at 1 and the next line
        // starts at 3. Stepping by one there would yield an extra empty line.
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return lines;
}

bool is_header(std::string_view trimmed) {
    return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

// The trimmed text before the first "=", or nothing when there is no "=".
std::optional<std::string_view> key_of(std::string_view line) {
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    return ascii_trim(line.substr(0, equals));
}

} // namespace

IniSection ini_get_section(std::string_view text, std::string_view section) {
    IniSection values;
    bool inside = false;
    for (const std::string& raw : split_lines(text)) {
        const std::string_view line = ascii_trim(raw);
        if (is_header(line)) {
            inside = line.substr(1, line.size() - 2) == section;
            continue;
        }
        if (!inside) {
            continue;
        }
        // Only the first "=" separates, so "a=b=c" stores "b=c" under "a".
        if (const auto equals = line.find('='); equals != std::string_view::npos) {
            values[std::string(ascii_trim(line.substr(0, equals)))] =
                std::string(ascii_trim(line.substr(equals + 1)));
        }
    }
    return values;
}

std::string ini_set_section(std::string_view text, std::string_view section,
                            const IniValues& values) {
    const std::string_view newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::vector<std::string> lines = split_lines(text);
    const std::string header = "[" + std::string(section) + "]";
    const auto entry = [](const std::pair<std::string, std::string>& kv) {
        return kv.first + "=" + kv.second;
    };

    const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return ascii_trim(line) == header;
    });
    if (found == lines.end()) {
        // A blank line sets the new section off from what precedes it, unless the text is empty or
        // already ends in one.
        if (!lines.empty() && !ascii_trim(lines.back()).empty()) {
            lines.emplace_back();
        }
        lines.push_back(header);
        std::transform(values.begin(), values.end(), std::back_inserter(lines), entry);
    } else {
        const auto head = static_cast<std::size_t>(found - lines.begin());
        std::size_t end = head + 1;
        while (end < lines.size() && ascii_trim(lines[end]).substr(0, 1) != "[") {
            ++end;
        }
        std::vector<bool> done(values.size(), false);
        // Starts at the header so that a section without content gets its new keys directly below
        // it. With the header at 0, "a=1" at 1, a blank line at 2 and another header at 3, `end`
        // is 3 and `last_filled` becomes 1, so missing keys go in at index 2, ahead of the blank
        // line.
        std::size_t last_filled = head;
        for (std::size_t i = head + 1; i < end; ++i) {
            if (!ascii_trim(lines[i]).empty()) {
                last_filled = i;
            }
            const auto key = key_of(lines[i]);
            if (!key) {
                continue;
            }
            for (std::size_t k = 0; k < values.size(); ++k) {
                if (!done[k] && values[k].first == *key) {
                    lines[i] = entry(values[k]);
                    done[k] = true;
                    break;
                }
            }
        }
        std::vector<std::string> missing;
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (!done[k]) {
                missing.push_back(entry(values[k]));
            }
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_filled + 1), missing.begin(),
                     missing.end());
    }

    // split_lines dropped the original terminators, so text with mixed endings comes out uniform.
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += newline;
    }
    return out;
}

} // namespace kestrune::obsconfig
