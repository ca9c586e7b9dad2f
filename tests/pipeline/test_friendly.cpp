// The sentence the dock shows for an outcome, one row per rule.
#include "cli/friendly.hpp"

#include <gtest/gtest.h>

namespace kestrune::cli {
namespace {

// The table checks precedence as well as wording. A row with both a status of failed and http 401
// expects the disconnected sentence, so the code is looked at before the status. The 500 row shows
// that a code without a sentence of its own falls through to the error text.
TEST(Friendly, FirstMatchingRuleGivesTheSentence) {
    // Only the failed rows show this path to the user, and they expect just its last component, so
    // "/videos/Kestrune/raw/" has to be cut off.
    const std::string raw = "/videos/Kestrune/raw/2024-05-01_21-07-33_obs_raw.mp4";
    struct Case {
        const char* label;
        json outcome;
        std::string sentence;
    };
    // The error text loses everything up to the first ": " when it starts with "HTTP ", so "HTTP
    // 400: a: b" becomes "a: b". A fixed sentence stands in only when nothing is left: "HTTP 403:
    // {}" still leaves "{}", while an empty error with 403, or no error key with 400, gives the
    // fallback. The row with a null error requires that a value which is not a string is accepted
    // without an exception.
    const Case cases[] = {
        {"401 disconnected",
         {{"status", "error"}, {"raw", raw}, {"error", "HTTP 401: not linked"}, {"http", 401}},
         "This device was disconnected from Kestrune. Click Connect account."},
        {"413 with the service's text",
         {{"status", "error"}, {"raw", raw}, {"error", "HTTP 413: clip too long"}, {"http", 413}},
         "This clip is too big to upload. Try a shorter clip length. clip too long"},
        {"413 without ffmpeg",
         {{"status", "error"},
          {"raw", raw},
          {"error", "HTTP 413: clip is over 95 MB and ffmpeg isn't installed to shrink it"},
          {"http", 413}},
         "This clip is too big to upload. Try a shorter clip length. clip is over 95 MB and "
         "ffmpeg isn't installed to shrink it"},
        {"403 gives the service's text",
         {{"status", "error"},
          {"raw", raw},
          {"error", "HTTP 403: monthly limit reached"},
          {"http", 403}},
         "monthly limit reached"},
        {"403 with an empty message",
         {{"status", "error"}, {"raw", raw}, {"error", ""}, {"http", 403}},
         "Kestrune limit reached."},
        {"403 whose body had no error text keeps the rendered body",
         {{"status", "error"}, {"raw", raw}, {"error", "HTTP 403: {}"}, {"http", 403}},
         "{}"},
        {"415 format",
         {{"status", "error"}, {"raw", raw}, {"error", "HTTP 415: bad type"}, {"http", 415}},
         "OBS saved a format Kestrune can't read. Set Recording Format to MP4 or MKV."},
        {"400 gives the service's text",
         {{"status", "error"}, {"raw", raw}, {"error", "HTTP 400: bad duration"}, {"http", 400}},
         "bad duration"},
        {"400 with an empty message",
         {{"status", "error"}, {"raw", raw}, {"http", 400}},
         "Kestrune rejected this clip."},
        {"only the first \": \" splits",
         {{"status", "error"}, {"raw", raw}, {"error", "HTTP 400: a: b"}, {"http", 400}},
         "a: b"},
        {"failed names the raw file without its folder",
         {{"status", "failed"}, {"raw", raw}, {"error", "the service could not make it"}},
         "Kestrune couldn't make this Short (server error, not counted against your clips). Raw "
         "clip kept: 2024-05-01_21-07-33_obs_raw.mp4"},
        {"failed with a null error",
         {{"status", "failed"}, {"raw", raw}, {"error", nullptr}},
         "Kestrune couldn't make this Short (server error, not counted against your clips). Raw "
         "clip kept: 2024-05-01_21-07-33_obs_raw.mp4"},
        {"needs_review",
         {{"status", "needs_review"}, {"raw", raw}, {"error", "manual review"}},
         "Your Short needs finishing touches; it will appear in recent clips when ready."},
        {"http wins over the status",
         {{"status", "failed"}, {"raw", raw}, {"error", "HTTP 401: x"}, {"http", 401}},
         "This device was disconnected from Kestrune. Click Connect account."},
        {"other status with a message",
         {{"status", "error"}, {"raw", raw}, {"error", "HTTP 500: boom"}, {"http", 500}},
         "boom"},
        {"other status, plain text",
         {{"status", "weird"}, {"raw", raw}, {"error", "disk on fire"}},
         "disk on fire"},
        {"\"HTTP \" without \": \" is kept whole",
         {{"status", "weird"}, {"raw", raw}, {"error", "HTTP trouble"}},
         "HTTP trouble"},
        {"nothing to say",
         {{"status", "weird"}, {"raw", raw}},
         "Something went wrong; the raw clip is kept locally."},
    };
    for (const auto& c : cases) {
        // EXPECT lets the later rows run after a mismatch, and the label tells which row failed,
        // since all of them share this line.
        EXPECT_EQ(friendly(c.outcome), c.sentence) << c.label;
    }
}

} // namespace
} // namespace kestrune::cli
