#include "kestrune/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace kestrune {
namespace {

// What JSON writes between its quotes as it is: printable ASCII without a
// quote or a backslash, as keys, paths and most values are.
bool written_as_is(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
}

// A string as nlohmann's writer escapes it (ASCII only), without making a
// writer for the texts that need no escape.
void append_string(std::string& out, const std::string& text) {
    if (written_as_is(text)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += json(text).dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

template <typename Integer> void append_integer(std::string& out, Integer value) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(digits, end);
}

void append_compact(std::string& out, const json& value, std::size_t depth) {
    const bool container = value.is_object() || value.is_array();
    if (container && depth >= MAX_JSON_DEPTH) {
        out += "null";
        return;
    }
    switch (value.type()) {
    case json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            append_string(out, key);
            out += ": ";
            append_compact(out, member, depth + 1);
        }
        out += '}';
        break;
    }
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            append_compact(out, element, depth + 1);
        }
        out += ']';
        break;
    }
    case json::value_t::string:
        append_string(out, value.get_ref<const std::string&>());
        break;
    case json::value_t::number_integer:
        append_integer(out, value.get<std::int64_t>());
        break;
    case json::value_t::number_unsigned:
        append_integer(out, value.get<std::uint64_t>());
        break;
    case json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    default:
        // Floats in nlohmann's shortest round-trip form (60.4, 60.0); null,
        // binary and discarded values as it writes them.
        out += value.dump(-1, ' ', true, json::error_handler_t::replace);
        break;
    }
}

// The deepest nesting of brackets outside strings, stopping once past `limit`.
// Checked before parsing, because the parsed value would be copied and freed
// recursively.
bool nested_within(const std::string& text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

const json* find_member(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it != object.end() ? &*it : nullptr;
}

// Whether the text can be JSON by its first character after white space (a
// UTF-8 byte order mark may come first). Error pages and empty replies are
// told apart at once, not by a parse that builds its error message.
bool may_begin_json(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return false;
    }
    const char c = text[first];
    return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
           c == 'f' || c == 'n' || (first == 0 && c == '\xEF');
}

} // namespace

std::string dump_line(const json& value) {
    std::string out;
    append_compact(out, value, 0);
    return out;
}

std::string dump_indented(const json& value, int indent) {
    return value.dump(indent, ' ', true, json::error_handler_t::replace);
}

json parse_or_discarded(const std::string& text) {
    if (!may_begin_json(text) || !nested_within(text, MAX_JSON_DEPTH)) {
        return json(json::value_t::discarded);
    }
    return json::parse(text, nullptr, false);
}

json member_or_null(const json& object, std::string_view key) {
    const json* member = find_member(object, key);
    return member != nullptr ? *member : json(nullptr);
}

std::optional<std::string> optional_text(const json& object, std::string_view key) {
    const json* member = find_member(object, key);
    if (member == nullptr || !member->is_string()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

std::string text_or(const json& object, std::string_view key, std::string_view fallback) {
    return optional_text(object, key).value_or(std::string(fallback));
}

std::string shown_text(const json& value) {
    return value.is_string() ? value.get<std::string>() : dump_line(value);
}

std::string shown_text(const json& object, std::string_view key) {
    const json* member = find_member(object, key);
    return member == nullptr || member->is_null() ? std::string() : shown_text(*member);
}

long long int_or(const json& object, std::string_view key, long long fallback) {
    const json* member = find_member(object, key);
    if (member == nullptr) {
        return fallback;
    }
    if (member->is_number_integer()) {
        if (member->is_number_unsigned() &&
            member->get<std::uint64_t>() > static_cast<std::uint64_t>(LLONG_MAX)) {
            return fallback;
        }
        return member->get<long long>();
    }
    if (member->is_number_float()) {
        const double value = member->get<double>();
        // 2^63 is the first double past the range of long long.
        if (std::isfinite(value) && std::trunc(value) == value && value >= -9.2233720368547e18 &&
            value < 9.2233720368547e18) {
            return static_cast<long long>(value);
        }
    }
    return fallback;
}

double number_or(const json& object, std::string_view key, double fallback) {
    const json* member = find_member(object, key);
    if (member == nullptr || !member->is_number()) {
        return fallback;
    }
    const double value = member->get<double>();
    return std::isfinite(value) ? value : fallback;
}

bool bool_or(const json& object, std::string_view key, bool fallback) {
    const json* member = find_member(object, key);
    return member != nullptr && member->is_boolean() ? member->get<bool>() : fallback;
}

} // namespace kestrune
