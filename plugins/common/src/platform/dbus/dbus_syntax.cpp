/*
 * Checks text against the D-Bus grammar and answers questions about type codes, with no state and
 * no allocation. Signatures go through the recursive `parse_type`, which moves an index past one
 * complete type; `valid_signature`, `valid_single_type` and `type_end` differ in how often they
 * call it and what they ask of the index afterwards. Interface and bus names share `dotted_name`,
 * which takes the allowed characters as a parameter. `alignment_of` and `is_basic_type` are plain
 * lookups by code.
 */
#include "platform/dbus/dbus_syntax.hpp"

#include <cstdint>

namespace kestrune::platform::dbus {
namespace {

constexpr std::size_t max_name_length = 255;
// Matches the single length byte that precedes a signature on the wire.
constexpr std::size_t max_signature_length = 255;

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One complete type at `at`, counting the arrays and structs around it; a
// dict entry only stands directly inside an array.
bool parse_type(std::string_view signature, std::size_t& at, int arrays, int structs,
                bool in_array) {
    if (at >= signature.size()) {
        return false;
    }
    const char code = signature[at];
    if (is_basic_type(code) || code == 'v') {
        ++at;
        return true;
    }
    if (code == 'a') {
        // Arrays and structs are counted apart, so 32 of each may nest together; the limit also
        // bounds this recursion.
        if (arrays + 1 > max_signature_depth) {
            return false;
        }
        ++at;
        return parse_type(signature, at, arrays + 1, structs, true);
    }
    if (code == '(') {
        if (structs + 1 > max_signature_depth) {
            return false;
        }
        ++at;
        std::size_t fields = 0;
        // Each field is a complete type that moves `at` itself, so the loop stops at this struct's
        // own ')' and not at a nested one. "()" is refused because no field was counted.
        while (at < signature.size() && signature[at] != ')') {
            if (!parse_type(signature, at, arrays, structs + 1, false)) {
                return false;
            }
            ++fields;
        }
        if (at >= signature.size() || fields == 0) {
            return false;
        }
        ++at;
        return true;
    }
    if (code == '{') {
        // A dict entry counts as a struct for the depth limit. Its key must be basic and exactly
        // one value follows: "a{sv}" passes, while "a{vs}", "a{s}" and "a{svs}" fail.
        if (!in_array || structs + 1 > max_signature_depth) {
            return false;
        }
        ++at;
        if (at >= signature.size() || !is_basic_type(signature[at])) {
            return false;
        }
        ++at;
        if (!parse_type(signature, at, arrays, structs + 1, false)) {
            return false;
        }
        if (at >= signature.size() || signature[at] != '}') {
            return false;
        }
        ++at;
        return true;
    }
    return false;
}

// Names made of dot-separated elements of `element` characters, at least
// two, none empty; `digit_first` allows an element to start with a digit.
template <class ElementChar>
bool dotted_name(std::string_view name, ElementChar element_char, bool digit_first) {
    if (name.empty() || name.size() > max_name_length) {
        return false;
    }
    // `elements` counts the dots, each closing a non-empty element, and `length` is the size of
    // the current one. "a.b" ends with 1 and 1 and passes; "a" has no dot, and "a." ends with
    // length 0.
    std::size_t elements = 0;
    std::size_t length = 0;
    for (const char c : name) {
        if (c == '.') {
            if (length == 0) {
                return false;
            }
            ++elements;
            length = 0;
            continue;
        }
        if (!element_char(c) || (length == 0 && !digit_first && is_digit(c))) {
            return false;
        }
        ++length;
    }
    return length > 0 && elements >= 1;
}

} // namespace

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        // NUL is valid UTF-8 in general but is not allowed inside a D-Bus string.
        if (lead == 0) {
            return false;
        }
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t more = 0;
        std::uint32_t point = 0;
        // The smallest code point that needs this many bytes; a lower result means an overlong
        // form, such as C0 80 for 0.
        std::uint32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            more = 1;
            point = lead & 0x1Fu;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2;
            point = lead & 0x0Fu;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3;
            point = lead & 0x07u;
            least = 0x10000;
        } else {
            return false;
        }
        // The lead byte and `more` others must still be there, which keeps `text[i + k]` in range.
        if (text.size() - i <= more) {
            return false;
        }
        for (std::size_t k = 1; k <= more; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each following byte adds six bits: E2 82 AC starts with 0x2, then gives 0x82 and
            // 0x20AC.
            point = (point << 6) | (next & 0x3Fu);
        }
        // Overlong forms, UTF-16 surrogates and points past Unicode's last.
        if (point < least || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
            return false;
        }
        i += more + 1;
    }
    return true;
}

bool valid_object_path(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    // The root path is the one path that may end in a slash; the loop below would refuse it for
    // its empty last element.
    if (path.size() == 1) {
        return true;
    }
    std::size_t length = 0;
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') {
            if (length == 0) {
                return false;
            }
            length = 0;
        } else if (is_name_char(path[i])) {
            ++length;
        } else {
            return false;
        }
    }
    return length > 0;
}

bool valid_signature(std::string_view signature) {
    if (signature.size() > max_signature_length) {
        return false;
    }
    std::size_t at = 0;
    // An empty signature passes, as a message without arguments has one.
    while (at < signature.size()) {
        if (!parse_type(signature, at, 0, 0, false)) {
            return false;
        }
    }
    return true;
}

bool valid_single_type(std::string_view signature, bool in_array) {
    if (signature.size() > max_signature_length) {
        return false;
    }
    std::size_t at = 0;
    // The index must land on the end: "ii" parses one type, stops at 1 and is refused, and an
    // empty text fails in `parse_type`.
    return parse_type(signature, at, 0, 0, in_array) && at == signature.size();
}

bool valid_interface_name(std::string_view name) {
    return dotted_name(name, is_name_char, false);
}

bool valid_member_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_length || is_digit(name.front())) {
        return false;
    }
    for (const char c : name) {
        if (!is_name_char(c)) {
            return false;
        }
    }
    return true;
}

bool valid_bus_name(std::string_view name) {
    const auto bus_char = [](char c) { return is_name_char(c) || c == '-'; };
    // The length is tested here with the colon included, since `dotted_name` sees only what
    // follows it.
    if (!name.empty() && name.front() == ':') {
        // A unique name (":1.42") the bus gave out: its elements may start with a digit.
        return name.size() <= max_name_length && dotted_name(name.substr(1), bus_char, true);
    }
    return dotted_name(name, bus_char, false);
}

std::size_t type_end(std::string_view signature, std::size_t at) {
    std::size_t end = at;
    // Dict entries are accepted at the start because callers may ask about an array's element: in
    // "a{sv}u", starting at 1 gives 5. If no type parses, the end of the signature is returned.
    return parse_type(signature, end, 0, 0, true) ? end : signature.size();
}

std::size_t alignment_of(char code) {
    // Strings, paths and arrays align to 4 for their length word, while structs and dict entries
    // align to 8 whatever they hold.
    switch (code) {
    case 'n':
    case 'q':
        return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
        return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
        return 8;
    default: // y, g, v
        return 1;
    }
}

bool is_basic_type(char code) {
    switch (code) {
    case 'y':
    case 'b':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd':
    case 'h':
    case 's':
    case 'o':
    case 'g':
        return true;
    default:
        return false;
    }
}

} // namespace kestrune::platform::dbus
