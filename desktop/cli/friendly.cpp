/*
 * Picks one sentence to show for a job outcome. The HTTP code is looked at first, then the status,
 * and last the error text, with a fixed sentence when that text is empty. Where the service's own
 * wording is used, its "HTTP" prefix with the code is cut off.
 */
#include "friendly.hpp"

#include "kestrune/platform/text_encoding.hpp"

#include <filesystem>

namespace kestrune::cli {
namespace {

// The service's own words: the part after the first ": " of "HTTP <status>: ...".
std::string message_of(const std::string& error) {
    const auto colon = error.find(": ");
    // The cut is at the first ": ", so "HTTP 403: Limit: 5 clips" gives "Limit: 5 clips"; text
    // without the prefix is returned whole.
    if (error.rfind("HTTP ", 0) == 0 && colon != std::string::npos) {
        return error.substr(colon + 2);
    }
    return error;
}

std::string or_else(const std::string& text, const char* fallback) {
    return text.empty() ? std::string(fallback) : text;
}

} // namespace

std::string friendly(const JobOutcome& outcome) {
    const std::string status = shown_text(outcome, "status");
    const std::string message = message_of(shown_text(outcome, "error"));
    const long long http = int_or(outcome, "http", 0);
    // A missing code reads as 0 and, like codes not listed here, goes on to the status checks.
    switch (http) {
    case 401:
        return "This device was disconnected from Kestrune. Click Connect account.";
    case 413:
        return "This clip is too big to upload. Try a shorter clip length. " + message;
    case 403:
        return or_else(message, "Kestrune limit reached.");
    case 415:
        return "OBS saved a format Kestrune can't read. Set Recording Format to MP4 or MKV.";
    case 400:
        return or_else(message, "Kestrune rejected this clip.");
    default:
        break;
    }
    if (status == "failed") {
        // Only the file name is shown, not its folder: "/clips/raw/a.mkv" becomes "a.mkv".
        const std::string raw_name =
            kestrune::platform::utf8_path(shown_text(outcome, "raw")).filename().string();
        return "Kestrune couldn't make this Short (server error, not counted against your "
               "clips). Raw clip kept: " +
               raw_name;
    }
    if (status == "needs_review") {
        return "Your Short needs finishing touches; it will appear in recent clips when ready.";
    }
    return or_else(message, "Something went wrong; the raw clip is kept locally.");
}

} // namespace kestrune::cli
