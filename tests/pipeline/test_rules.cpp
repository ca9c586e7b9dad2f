// The small rules of the clip pipeline: stamps, names, cuts, statuses, bitrates and the
// readings of ffprobe and ffmpeg output.
#include "kestrune/client.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/ffmpeg.hpp"
#include "kestrune/pipeline.hpp"
#include "test_values.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <regex>

namespace kestrune::pipeline {
namespace {
namespace fs = std::filesystem;

// Checks the pipeline's small rules by calling each function directly, without a service or a
// clip. Most tests are tables: a row gives an input and the expected result, and its label is
// printed on failure, so a new edge case is usually one more row. The functions covered decide
// file names, whether a failed job is tried again or a pass stops, and how the output of ffprobe
// and ffmpeg is read. A change in an expected value here therefore changes how the queue behaves
// or which names it finds.
TEST(JobStamp, TakesTheStampFromTheRawName) {
    struct Case {
        const char* label;
        std::string raw_name;
        std::string stamp;
    };
    // The "-2" row does not contain "_raw.mp4", so nothing is removed there and only the cut to 19
    // characters yields the stamp. "clip" is shorter than a stamp and is kept whole.
    const Case cases[] = {
        {"usual name", "2024-05-01_21-07-33_obs_raw.mp4", "2024-05-01_21-07-33"},
        {"unique suffix", "2024-05-01_21-07-33_obs_raw-2.mp4", "2024-05-01_21-07-33"},
        {"long scene", "2024-05-01_21-07-33_My_Scene_1_raw.mp4", "2024-05-01_21-07-33"},
        {"every _raw.mp4 removed", "a_raw.mp4_raw.mp4", "a"},
        {"short rest kept whole", "clip_raw.mp4", "clip"},
        {"fifth character not a dash", "20240501_210733_obs_raw.mp4", "20240501_210733_obs"},
        {"exactly 19 characters", "2024-05-01_21-07-33_raw.mp4", "2024-05-01_21-07-33"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(job_stamp(c.raw_name), c.stamp) << c.label;
    }
}

TEST(FormatStamp, IsLocalTimeInNineteenCharacters) {
    const std::string stamp = format_stamp(std::chrono::system_clock::now());
    // The current time cannot be known in advance, so only its shape is checked here. The exact
    // digits are checked below with a fixed local time.
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)"))) << stamp;
    const auto at = testing::local_time(2024, 5, 1, 21, 7, 33);
    EXPECT_EQ(format_stamp(at), "2024-05-01_21-07-33");
}

TEST(CutText, CutsCharactersNotBytes) {
    struct Case {
        const char* label;
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // In UTF-8 the accented letter takes two bytes and the emoji four. Two characters of the last
    // but one row are thus 4 + 1 = 5 bytes, and a cut at two bytes would split the emoji and leave
    // invalid text.
    const Case cases[] = {
        {"short text unchanged", "HTTP 503: busy", 300, "HTTP 503: busy"},
        {"500 characters to 300", std::string(500, 'x'), 300, std::string(300, 'x')},
        {"exactly the count", std::string(300, 'x'), 300, std::string(300, 'x')},
        {"multi-byte characters stay whole", "\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
        {"four-byte characters", "\U0001F600a\U0001F600", 2, "\U0001F600a"},
        {"empty", "", 300, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_text(c.text, c.count), c.expected) << c.label;
    }
}

TEST(FinalStatus, OnlyTheFiveRefusalsAreFinal) {
    for (int status : {400, 401, 403, 413, 415}) {
        EXPECT_TRUE(is_final_status(status)) << status;
    }
    // These must not be final, since a final status ends the job: a busy or failing service, a 404
    // or a 409 has to leave room for another try.
    for (int status : {200, 404, 408, 409, 411, 429, 500, 502, 503, 504, 507}) {
        EXPECT_FALSE(is_final_status(status)) << status;
    }
}

TEST(Unreachable, OnlyFailuresThatSayTheServiceIsGoneStopAPass) {
    struct Case {
        const char* label;
        std::function<void()> raise;
        bool unreachable;
    };
    // The question is whether the next job would meet the same failure. An unreadable upload file
    // or a clip still processing concerns one job only, and a 503 is an answer, so the service was
    // reached.
    const Case cases[] = {
        {"read limit", [] { throw TimeoutError("no data for 60 s"); }, true},
        {"refused", [] { throw TransportError(TransportKind::refused, "x"); }, true},
        {"dns", [] { throw TransportError(TransportKind::dns, "x"); }, true},
        {"tls", [] { throw TransportError(TransportKind::tls, "x"); }, true},
        {"network", [] { throw TransportError(TransportKind::network, "x"); }, true},
        {"protocol", [] { throw TransportError(TransportKind::protocol, "x"); }, false},
        {"upload file unreadable", [] { throw TransportError(TransportKind::file, "x"); }, false},
        {"clip still processing", [] { throw StillProcessing("x"); }, false},
        {"service answered 503", [] { throw ApiError(503, json::object()); }, false},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            // Reached only if the row's function returns. Without it a row that throws nothing
            // would pass unnoticed.
            ADD_FAILURE() << c.label << " did not throw";
        } catch (const std::exception& failure) {
            // The failure arrives as a plain std::exception reference, so is_unreachable has to
            // tell the types apart at run time.
            EXPECT_EQ(is_unreachable(failure), c.unreachable) << c.label;
        }
    }
}

TEST(ReencodeBitrate, FollowsTheFormula) {
    struct Case {
        const char* label;
        std::uint64_t limit;
        double duration;
        long long kbps;
    };
    // Twice the duration gives slightly less than half the rate, 5516 against 11161. In the last
    // row 10000 bytes over 60 s are only about 1.3 kbit/s, and the result is -127: the function
    // does not clamp, so callers can receive a negative rate.
    const Case cases[] = {
        {"default limit, 60 s", MAX_BYTES_DEFAULT, 60, 11161},
        {"default limit, 120 s", MAX_BYTES_DEFAULT, 120, 5516},
        {"fallback duration is 60 s", MAX_BYTES_DEFAULT, FALLBACK_DURATION_S, 11161},
        {"small limit, 3 s", 121224, 3, 146},
        {"no lower bound", 10000, 60, -127},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reencode_kbps(c.limit, c.duration), c.kbps) << c.label;
    }
}

TEST(PendingNames, ParkedAndDamagedRecords) {
    EXPECT_EQ(
        parked_path("/out/Kestrune/pending", "/out/Kestrune/raw/2024-05-01_21-07-33_obs_raw.mp4"),
        fs::path("/out/Kestrune/pending/2024-05-01_21-07-33_obs_raw.mp4.json"));
    // Nothing exists under /nowhere, so the plain .bad name is free and no number is added.
    const fs::path damaged = damaged_path("/nowhere/a_raw.mp4.json");
    EXPECT_EQ(damaged, fs::path("/nowhere/a_raw.mp4.json.bad"));
    EXPECT_NE(damaged.extension(), ".json");
}

TEST(ProbeOutput, ReadsOneDecimalNumber) {
    struct Case {
        const char* label;
        std::string output;
        std::optional<double> seconds;
    };
    // White space around the number is accepted, but a second line is not: the whole output must
    // be one number, so "1.0\n2.0" gives nothing instead of 1.0.
    const Case cases[] = {
        {"plain", "60.400000\n", 60.4},   {"white space around", "  3.5 \r\n", 3.5},
        {"whole number", "7", 7.0},       {"not available", "N/A\n", std::nullopt},
        {"empty", "", std::nullopt},      {"two lines", "1.0\n2.0\n", std::nullopt},
        {"negative", "-1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestrune::parse_probe_output(c.output), c.seconds) << c.label;
    }
}

TEST(BannerDuration, ReadsHoursMinutesSeconds) {
    struct Case {
        const char* label;
        std::string banner;
        std::optional<double> seconds;
    };
    // The parts are added up in seconds: 01:02:03.5 is 3600 + 120 + 3.5 = 3723.5.
    const Case cases[] = {
        {"usual banner", "Input #0, mov,mp4\n  Duration: 00:01:00.40, start: 0.000000", 60.4},
        {"hours", "Duration: 01:02:03.5", 3723.5},
        {"no space", "Duration:00:00:06.00,", 6.0},
        {"N/A duration", "Duration: N/A, bitrate: N/A", std::nullopt},
        {"no banner", "x.mp4: Invalid data found when processing input", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = kestrune::parse_banner_duration(c.banner);
        // An assertion, not an expectation, because the next step reads both optionals and must
        // not run when only one has a value.
        ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.label;
        if (got) {
            EXPECT_NEAR(*got, *c.seconds, 1e-9) << c.label;
        }
    }
}

TEST(ResolveFfmpeg, EmptyMeansNoneAbsentMeansTheSearchPath) {
    // An empty path is a deliberate "no ffmpeg" and must not fall back to the search. Only an
    // absent value does that.
    EXPECT_EQ(resolve_ffmpeg(fs::path()), std::nullopt);
    EXPECT_EQ(resolve_ffmpeg(fs::path("/opt/ffmpeg")), fs::path("/opt/ffmpeg"));
    // Comparing with the search itself keeps the test valid on machines with and without ffmpeg.
    EXPECT_EQ(resolve_ffmpeg(std::nullopt), which_ffmpeg());
}

TEST(IdempotencyKey, OneKeyPerJobOnEveryTry) {
    // This record has no key of its own, so one must be derived from its lasting fields. Tries and
    // error change between passes and must not enter it, or the service would take a retry for a
    // new upload.
    const json legacy{{"raw", "/v/raw/2024-05-01_21-07-33_obs_raw.mp4"},
                      {"created", 1714590453.25}};
    json retried = legacy;
    retried["tries"] = 3;
    retried["error"] = "HTTP 503: busy";
    json other = legacy;
    other["raw"] = "/v/raw/2024-05-01_21-07-34_obs_raw.mp4";
    json own = legacy;
    own["idempotency_key"] = "k-own";

    EXPECT_EQ(idempotency_key(legacy), idempotency_key(retried)) << "the same on every try";
    // The created time has a fraction, so this also shows that writing and parsing the record does
    // not shift the derived key.
    EXPECT_EQ(idempotency_key(legacy), idempotency_key(json::parse(dump_line(legacy))))
        << "and after its record is read back";
    EXPECT_NE(idempotency_key(legacy), idempotency_key(other));
    EXPECT_EQ(idempotency_key(legacy).size(), 32u);
    // A key stored in the record wins over the derived one and is used unchanged.
    EXPECT_EQ(idempotency_key(own), "k-own");
    EXPECT_NE(new_idempotency_key(), new_idempotency_key());
}

} // namespace
} // namespace kestrune::pipeline
