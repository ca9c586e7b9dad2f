#pragma once

#include "kestrune/version.hpp"

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::updater {

// The executable's own version: the "current" side of every update check.
inline constexpr std::string_view VERSION = DESKTOP_VERSION;

// A whole number of any length, compared by value ("010" equals "10").
struct VersionNumber {
    std::string digits; // no leading zeros; "0" for zero

    std::strong_ordering operator<=>(const VersionNumber& other) const;
    bool operator==(const VersionNumber& other) const = default;
};

// (major, minor, patch, 1 for a release or 0 for a pre-release, tag).
// The release flag makes 1.0.7 sort above every 1.0.7-something.
struct VersionKey {
    VersionNumber major;
    VersionNumber minor;
    VersionNumber patch;
    int release = 1;
    std::string tag;

    auto operator<=>(const VersionKey& other) const = default;
};

// The key of a version text such as "v1.0.7-beta"; nothing when the text does
// not start with three dot-separated numbers. Absent counts as empty.
std::optional<VersionKey> parse(std::optional<std::string_view> text);

// True when both texts have keys and `latest` sorts above `current`.
bool newer(std::optional<std::string_view> latest,
           std::optional<std::string_view> current = VERSION);

} // namespace kestrune::updater
