#pragma once

#include "kestrune/client.hpp"
#include "kestrune/json_text.hpp"
#include "updater/version.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::updater {

// What the service publishes about the latest version, against our own.
struct UpdateInfo {
    std::string current;
    std::optional<std::string> latest; // nothing when the reply names no version
    std::string url;                   // absolute: a "/..." value gets the base URL
    std::string sha256;                // lower-cased as published
    std::string notes;
    bool update = false; // latest is newer than current

    // "current", "latest", "url", "sha256", "notes", "update", in that order.
    json to_json() const;
};

// Asks the service behind `client` for the latest version. Throws ApiError,
// TransportError or DecodeError when there is no usable reply.
UpdateInfo check(const Kestrune& client, std::string_view current = VERSION);

} // namespace kestrune::updater
