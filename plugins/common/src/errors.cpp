/*
 * Turns failures into short text for people and for programs. An ApiError builds its message from
 * the service's reply through message_for() and cut_message(), while failure_kind() sorts any
 * exception into one fixed word, taking the finer word from a TransportError's own kind.
 */
#include "kestrune/errors.hpp"

#include "kestrune/utf8.hpp"

#include <filesystem>
#include <system_error>

namespace kestrune {

// The base class is initialised first, so message_for() reads the body before it is moved into
// body_.
ApiError::ApiError(int status, json body)
    : std::runtime_error(message_for(status, body)), status_(status), body_(std::move(body)) {}

std::string ApiError::message_for(int status, const json& body) {
    // {"error": "not linked"} with status 401 gives "HTTP 401: not linked". A structured error is
    // printed as JSON; a missing, null or empty one falls back to the whole body, or {} when there
    // is none.
    const json error = member_or_null(body, "error");
    std::string detail;
    if (error.is_string() && !error.get_ref<const std::string&>().empty()) {
        detail = error.get<std::string>();
    } else if (!error.is_null() && !error.is_string()) {
        detail = dump_line(error);
    } else {
        detail = dump_line(body.is_discarded() || body.is_null() ? json::object() : body);
    }
    // The service's words end up in events and log lines: a few KiB say enough.
    return "HTTP " + std::to_string(status) + ": " + cut_message(detail);
}

std::string cut_message(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    // Never split a UTF-8 sequence: back up to the start of the one cut through.
    const std::size_t end = utf8::boundary_at_or_before(text, max_bytes);
    // With a limit of 4, "abcéd" is cut to "abc…", since byte 4 lies inside the é. The ellipsis
    // comes on top of the limit.
    return std::string(text.substr(0, end)) + "\u2026";
}

std::string_view kind_text(TransportKind kind) noexcept {
    switch (kind) {
    case TransportKind::timeout:
        return "timeout";
    case TransportKind::refused:
        return "refused";
    case TransportKind::dns:
        return "dns";
    case TransportKind::tls:
        return "tls";
    case TransportKind::network:
        return "network";
    case TransportKind::protocol:
        return "protocol";
    case TransportKind::file:
        return "file";
    case TransportKind::closed:
        return "closed";
    }
    // Reached only by a value outside the enumeration.
    return "network";
}

TransportError::TransportError(TransportKind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind) {}

std::string failure_kind(const std::exception& error) {
    if (const auto* transport = dynamic_cast<const TransportError*>(&error)) {
        return std::string(kind_text(transport->kind()));
    }
    if (dynamic_cast<const ApiError*>(&error) != nullptr) {
        return "http";
    }
    if (dynamic_cast<const DecodeError*>(&error) != nullptr ||
        dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr) {
        return "decode";
    }
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) != nullptr ||
        dynamic_cast<const std::system_error*>(&error) != nullptr) {
        return "file";
    }
    return "error";
}

} // namespace kestrune
