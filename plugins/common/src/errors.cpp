#include "kestrune/errors.hpp"

#include <filesystem>
#include <system_error>

namespace kestrune {

ApiError::ApiError(int status, json body)
    : std::runtime_error(message_for(status, body)), status_(status), body_(std::move(body)) {}

std::string ApiError::message_for(int status, const json& body) {
    std::string detail;
    if (body.is_object() && body.contains("error") && body["error"].is_string() &&
        !body["error"].get_ref<const std::string&>().empty()) {
        detail = body["error"].get<std::string>();
    } else if (body.is_object() && body.contains("error") && !body["error"].is_null() &&
               !body["error"].is_string()) {
        detail = dump_line(body["error"]);
    } else {
        detail = dump_line(body.is_discarded() || body.is_null() ? json::object() : body);
    }
    return "HTTP " + std::to_string(status) + ": " + detail;
}

TransportError::TransportError(std::string kind, const std::string& message)
    : std::runtime_error(message), kind_(std::move(kind)) {}

std::string failure_kind(const std::exception& error) {
    if (const auto* transport = dynamic_cast<const TransportError*>(&error)) {
        return transport->kind();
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
