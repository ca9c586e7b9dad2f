/*
 * Turns version texts into keys whose numbers sort by value rather than by character, and compares
 * two of them. A text without a key makes newer() false, whichever side it is on.
 */
#include "updater/version.hpp"

#include <regex>

namespace kestrune::updater {

std::strong_ordering VersionNumber::operator<=>(const VersionNumber& other) const {
    // Without leading zeros the longer number is the larger one.
    if (const auto by_length = digits.size() <=> other.digits.size(); by_length != 0) {
        return by_length;
    }
    // At equal lengths, character order and numeric order agree; 9 against 10 was already settled
    // by length.
    return digits.compare(other.digits) <=> 0;
}

namespace {

VersionNumber number(const std::string& digits) {
    // A text of zeros has no such digit and becomes "0".
    const auto first = digits.find_first_not_of('0');
    return VersionNumber{first == std::string::npos ? "0" : digits.substr(first)};
}

} // namespace

std::optional<VersionKey> parse(std::optional<std::string_view> text) {
    // The separator before the tag is optional: "1.0.7-beta", "1.0.7.beta" and "1.0.7beta" all
    // give the tag "beta".
    static const std::regex pattern(R"(^\s*v?(\d+)\.(\d+)\.(\d+)(?:[-.]?([0-9A-Za-z.]+))?)");
    const std::string subject(text.value_or(""));
    std::smatch match;
    // Only the start has to match; whatever follows is ignored.
    if (!std::regex_search(subject, match, pattern, std::regex_constants::match_continuous)) {
        return std::nullopt;
    }
    VersionKey key{number(match[1].str()), number(match[2].str()), number(match[3].str()), 1, {}};
    if (match[4].matched) {
        key.release = 0;
        key.tag = match[4].str();
    }
    return key;
}

bool newer(std::optional<std::string_view> latest, std::optional<std::string_view> current) {
    const auto latest_key = parse(latest);
    const auto current_key = parse(current);
    return latest_key && current_key && *latest_key > *current_key;
}

} // namespace kestrune::updater
