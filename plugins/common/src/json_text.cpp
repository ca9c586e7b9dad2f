#include "kestrune/json_text.hpp"

namespace kestrune {
namespace {

void append_compact(std::string& out, const json& value) {
    switch (value.type()) {
    case json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            out += json(key).dump(-1, ' ', true);
            out += ": ";
            append_compact(out, member);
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
            append_compact(out, element);
        }
        out += ']';
        break;
    }
    default:
        // Scalars: nlohmann's own writer escapes strings as ASCII and prints
        // floats in their shortest round-trip form (60.4, 60.0).
        out += value.dump(-1, ' ', true, json::error_handler_t::replace);
        break;
    }
}

} // namespace

std::string dump_line(const json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

std::string dump_indented(const json& value, int indent) {
    return value.dump(indent, ' ', true, json::error_handler_t::replace);
}

json parse_or_discarded(const std::string& text) {
    return json::parse(text, nullptr, false);
}

} // namespace kestrune
