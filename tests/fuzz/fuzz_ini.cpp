// ini_set_section on arbitrary text: every line that is not one of the set
// keys survives in order, the keys end up in the text, the line break follows
// the input, and a second identical edit changes nothing.
#include "obsconfig/ini.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using kestrune::obsconfig::ini_get_section;
using kestrune::obsconfig::ini_set_section;
using kestrune::obsconfig::IniValues;

namespace {

// Each key is looked for in the output as an exact "key=value" line, for example
// "ServerPort=4455".
const IniValues values = {{"FirstLoad", "false"},
                          {"ServerEnabled", "true"},
                          {"ServerPort", "4455"},
                          {"AuthRequired", "true"},
                          {"ServerPassword", "pw"}};

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) {
        return {};
    }
    // A character that isn't blank was found above, so the search from the end succeeds too and
    // the length is at least 1.
    return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

// Lines split at LF, CR LF or a lone CR; a final break ends the last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        // CR LF counts as one break, so "a\r\nb" gives "a" and "b" without an empty line between
        // them. compare stops at the end of the text, so a CR as the last character is simply a
        // lone break.
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return lines;
}

// The key is trimmed and compared with its case, so " ServerPort = 1" counts and "serverport=1"
// doesn't. The section the line stands in plays no part.
bool sets_a_key(const std::string& line) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    const std::string key = trimmed(line.substr(0, equals));
    return std::any_of(values.begin(), values.end(),
                       [&](const auto& kv) { return kv.first == key; });
}

std::vector<std::string> other_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
                 [](const std::string& line) { return !sets_a_key(line); });
    return kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string header = "[OBSWebSocket]";
    const std::string output = ini_set_section(input, "OBSWebSocket", values);

    // A single CR LF anywhere in the input selects it for the whole output, even if other lines
    // end in a bare LF.
    const bool crlf = input.find("\r\n") != std::string::npos;
    const std::string newline = crlf ? "\r\n" : "\n";
    // The size is checked first because the subtraction after it is unsigned and would wrap on a
    // shorter output.
    if (output.size() < newline.size() ||
        output.compare(output.size() - newline.size(), newline.size(), newline) != 0) {
        broken("output does not end with the line break");
    }
    // Every break in the output is the chosen one: no bare LF in a CR LF
    // text, no CR at all in an LF text.
    const std::size_t breaks =
        static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
    const std::size_t returns =
        static_cast<std::size_t>(std::count(output.begin(), output.end(), '\r'));
    if (returns != (crlf ? breaks : 0) || (crlf && output.find("\r\n") == std::string::npos)) {
        broken("line breaks do not follow the input");
    }

    const std::vector<std::string> in_lines = lines_of(input);
    const bool had_section = std::any_of(in_lines.begin(), in_lines.end(),
                                         [&](const auto& line) { return trimmed(line) == header; });
    // Builds what must remain once the set keys are filtered out. The same filter runs over the
    // output, so their old and new lines drop out on both sides.
    std::vector<std::string> expected = other_lines(in_lines);
    if (!had_section) {
        // A new section is set off by one empty line: "a=1" becomes "a=1", "", "[OBSWebSocket]".
        // Empty input, or input whose last line is already blank, gets no extra line.
        if (!in_lines.empty() && !trimmed(in_lines.back()).empty()) {
            expected.emplace_back();
        }
        expected.push_back(header);
    }
    if (other_lines(lines_of(output)) != expected) {
        broken("a line other than the set keys changed, moved or vanished");
    }

    const std::vector<std::string> out_lines = lines_of(output);
    for (const auto& [key, value] : values) {
        if (std::find(out_lines.begin(), out_lines.end(), key + "=" + value) == out_lines.end()) {
            broken("a set key is missing");
        }
    }
    // The search above accepts a key line anywhere in the text. When the edit had to add the
    // section, the keys must also be found inside it.
    if (!had_section) {
        const auto section = ini_get_section(output, "OBSWebSocket");
        for (const auto& [key, value] : values) {
            if (section.count(key) == 0) {
                broken("a new section lacks a key");
            }
        }
    }
    // Compares the whole text, so a second edit may not add blank lines, repeat keys or reorder
    // anything.
    if (ini_set_section(output, "OBSWebSocket", values) != output) {
        broken("a second identical edit changed the text");
    }
    return 0;
}
