/*
 * Fetches the latest published release through the client, checks the shape of the reply and
 * builds a record that also says whether that release is newer than the running one.
 */
#include "updater/check.hpp"

#include "kestrune/errors.hpp"

#include <algorithm>
#include <cctype>

namespace kestrune::updater {
namespace {

constexpr int CHECK_TIMEOUT_S = 15;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

json UpdateInfo::to_json() const {
    return json{{"current", current}, {"latest", latest ? json(*latest) : json(nullptr)},
                {"url", url},         {"sha256", sha256},
                {"notes", notes},     {"update", update}};
}

UpdateInfo check(const Kestrune& client, std::string_view current) {
    const json reply =
        client.latest_release("kestrune-desktop/" + std::string(current), CHECK_TIMEOUT_S);
    if (!reply.is_object()) {
        throw DecodeError("the latest-version reply is not a JSON object");
    }
    UpdateInfo info;
    info.current = std::string(current);
    // A missing or null version leaves latest empty, and newer then gives false; a number or other
    // non-text value throws instead.
    if (const auto version = reply.find("version"); version != reply.end() && !version->is_null()) {
        if (!version->is_string()) {
            throw DecodeError("the published version is not text");
        }
        info.latest = version->get<std::string>();
    }
    info.url = client.absolute(text_or(reply, "url"));
    // download_verified accepts lower-case hex only, so a digest published in capitals would be
    // refused without this.
    info.sha256 = lower(text_or(reply, "sha256"));
    info.notes = text_or(reply, "notes");
    info.update = newer(info.latest, current);
    return info;
}

} // namespace kestrune::updater
