/*
 * Checks how version texts are parsed and ordered. A table runs each pair through newer in both
 * directions, which tells a real ordering from two versions that are equal or cannot be compared,
 * since those give false both ways. Further tests look at the parsed key itself and at the
 * one-argument form of newer, which compares with the program's own version.
 */
#include "updater/version.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using kestrune::updater::newer;
using kestrune::updater::parse;

struct Pair {
    const char* label;
    std::optional<std::string> latest;
    std::optional<std::string> current;
    bool latest_is_newer;
    bool current_is_newer;
};

// Numbers are kept as digit text, so they may exceed 64 bits and leading zeros do not count. Tags
// compare character by character, which puts "rc10" below "rc9" because '1' sorts before '9'.
const Pair pairs[] = {
    {"next patch", "1.0.7", "1.0.6", true, false},
    {"equal", "1.0.7", "1.0.7", false, false},
    {"v prefix equals plain", "v1.0.7", "1.0.7", false, false},
    {"leading space and v", "  v1.0.8", "1.0.7", true, false},
    {"pre-release below its release", "1.0.7-beta", "1.0.7", false, true},
    {"pre-release above the previous release", "1.0.7-beta", "1.0.6", true, false},
    {"tag without separator", "1.0.7beta", "1.0.7", false, true},
    {"numbers compare as numbers", "1.0.10", "1.0.9", true, false},
    {"minor beats patch", "1.1.0", "1.0.99", true, false},
    {"major beats minor", "2.0.0", "1.99.99", true, false},
    {"leading zeros", "1.0.07", "1.0.7", false, false},
    {"numbers beyond 64 bits", "1.0.100000000000000000000", "1.0.99999999999999999999", true,
     false},
    {"fourth number is a tag", "1.0.6.1", "1.0.6", false, true},
    {"tags compare as text", "1.0.7-rc10", "1.0.7-rc9", false, true},
    {"rest after the match is ignored", "1.0.7 (stable)", "1.0.7", false, false},
    {"two numbers never compare", "1.0", "1.0.6", false, false},
    {"empty never compares", "", "1.0.6", false, false},
    {"absent never compares", std::nullopt, "1.0.6", false, false},
    {"garbage never compares", "latest", "0.0.1", false, false},
};

TEST(Version, PairsCompareBothWays) {
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.label);
        EXPECT_EQ(newer(pair.latest, pair.current), pair.latest_is_newer);
        EXPECT_EQ(newer(pair.current, pair.latest), pair.current_is_newer);
    }
}

TEST(Version, KeyHoldsTheTagAndReleaseFlag) {
    const auto release = parse("v1.2.3");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->major.digits, "1");
    EXPECT_EQ(release->patch.digits, "3");
    EXPECT_EQ(release->release, 1);
    EXPECT_EQ(release->tag, "");

    const auto tagged = parse("1.2.3-rc.1+build");
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->release, 0);
    // The tag ends at the '+', so build metadata takes no part in the comparison.
    EXPECT_EQ(tagged->tag, "rc.1");

    // Leading spaces and a "v" are skipped, but no other prefix is.
    EXPECT_FALSE(parse("x1.2.3"));
    EXPECT_FALSE(parse(std::nullopt));
}

TEST(Version, CurrentDefaultsToOwnVersion) {
    // This pinned value has to change with each release, together with the two comparisons below
    // it.
    EXPECT_EQ(kestrune::updater::VERSION, "1.0.6");
    EXPECT_TRUE(newer("1.0.7"));
    EXPECT_FALSE(newer("1.0.6"));
}

} // namespace
