/*
 * Checks the exact text of two percent-encoders: form_encode writes a space as "+",
 * encode_path_segment as "%20".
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
    // An id made of dots alone is escaped whole, because URL resolution would take "." or ".." as
    // a step between segments.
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

} // namespace
} // namespace kestrune::http
