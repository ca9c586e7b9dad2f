/*
 * Checks three pure functions against fixed expectations, with no service or network: two that
 * escape text for a form query or a single path segment, and one that turns a size into a time
 * limit. Most checks are tables whose label or input is printed on failure.
 */
#include "kestrune/http.hpp"

#include <gtest/gtest.h>

namespace kestrune::http {
namespace {

TEST(FormEncode, EncodesLikeAnHtmlForm) {
    EXPECT_EQ(form_encode({{"layout", "split screen"}, {"source", "obs"}}),
              "layout=split+screen&source=obs");
    EXPECT_EQ(form_encode({{"font", "a&b=c/d\u00e9"}}), "font=a%26b%3Dc%2Fd%C3%A9");
    EXPECT_EQ(form_encode({}), "");
}

TEST(EncodePathSegment, KeepsAnIdInsideItsSegment) {
    struct Case {
        const char* id;
        const char* expected;
    };
    // Dots stay as they are inside a longer id, but an id that is nothing but "." or ".." is
    // escaped, since a path would read it as a step to another folder.
    const Case cases[] = {
        {"abc-123_x.y~z", "abc-123_x.y~z"},
        {"../admin", "..%2Fadmin"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a b?c#d", "a%20b%3Fc%23d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_path_segment(c.id), c.expected) << c.id;
    }
}

TEST(TransferLimit, GrowsWithTheSizeUpToItsCeiling) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    using duration = std::chrono::steady_clock::duration;
    // The limit is the floor plus bytes divided by rate, then bounded by the ceiling, and the cap
    // beats both. 95 MiB at 32768 bytes per second takes 3040 s, so 3160 s with the floor.
    struct Case {
        const char* label;
        double bytes;
        std::optional<duration> ceiling;
        std::optional<duration> cap;
        duration expected;
    };
    // A floor of 120 s and 32 KiB/s, as an upload has.
    const Case cases[] = {
        {"no size: the floor", 0, std::nullopt, std::nullopt, seconds(120)},
        {"95 MiB at the slowest rate", 95.0 * 1048576, std::nullopt, std::nullopt,
         seconds(120 + 3040)},
        {"the ceiling bounds a large transfer", 95.0 * 1048576, minutes(15), std::nullopt,
         minutes(15)},
        {"a small transfer stays under the ceiling", 32768.0 * 60, minutes(15), std::nullopt,
         seconds(180)},
        {"a declared 10^12 bytes cannot stretch it", 1e12, minutes(10), std::nullopt, minutes(10)},
        {"a length past any clock does not overflow", 1e300, std::nullopt, std::nullopt,
         duration::max()},
        {"the test cap wins", 1e12, minutes(10), seconds(3), seconds(3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transfer_limit(seconds(120), 32768, c.bytes, c.ceiling, c.cap), c.expected)
            << c.label;
    }
}

} // namespace
} // namespace kestrune::http
