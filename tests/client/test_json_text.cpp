/*
 * Pins down the JSON text helpers by their results: writers that give ASCII text, readers that
 * return a fallback where a value has another type, and a parser that reports bad text as a
 * discarded value instead of throwing. Tables pair inputs with the expected text or value. Writer
 * and parser are tied together by the nesting limit MAX_JSON_DEPTH: a line that dump_line had to
 * cut must still be accepted by parse_or_discarded.
 */
#include "kestrune/json_text.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>

namespace kestrune {
namespace {

struct DumpCase {
    const char* label;
    json value;
    const char* expected;
};

TEST(DumpLine, WritesAsciiWithSpacedSeparatorsInInsertionOrder) {
    const DumpCase cases[] = {
        {"keys keep their order", json{{"event", "done"}, {"raw", "/a"}, {"b", 1}},
         R"({"event": "done", "raw": "/a", "b": 1})"},
        {"nested array and object",
         json{{"event", "x"}, {"items", json::array({1, json{{"a", nullptr}}})}},
         R"({"event": "x", "items": [1, {"a": null}]})"},
        {"empty containers", json{{"a", json::array()}, {"b", json::object()}},
         R"({"a": [], "b": {}})"},
        {"BMP characters escaped", json{{"m", "No speech \u2014 captions\u2026"}},
         R"({"m": "No speech \u2014 captions\u2026"})"},
        {"astral characters as surrogate pairs", json{{"m", "\U0001F3AC"}},
         R"({"m": "\ud83c\udfac"})"},
        {"floats in shortest form", json{{"d", 60.4}, {"e", 60.0}}, R"({"d": 60.4, "e": 60.0})"},
        {"control characters escaped", json{{"m", "a\nb\"c"}}, R"({"m": "a\nb\"c"})"},
        {"backslashes and DEL escaped", json{{"p", "C:\\x\x7f"}}, R"({"p": "C:\\x\u007f"})"},
        {"keys escaped as values are", json{{"a\"b", 1}, {"c\\d", 2}, {"\u00e9", 3}},
         R"({"a\"b": 1, "c\\d": 2, "\u00e9": 3})"},
        {"integers of both signs, the largest unsigned",
         json{{"n", -42},
              {"z", 0},
              {"u", std::uint64_t{18446744073709551615u}},
              {"m", std::int64_t{-9223372036854775807 - 1}}},
         R"({"n": -42, "z": 0, "u": 18446744073709551615, "m": -9223372036854775808})"},
        {"booleans", json{{"t", true}, {"f", false}}, R"({"t": true, "f": false})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump_line(c.value), c.expected) << c.label;
    }
}

TEST(DumpLine, SurvivesInvalidUtf8) {
    // The literal is split so that "b" is not read as a further hex digit of \xff.
    const std::string text = dump_line(json{{"m", std::string("a\xff"
                                                              "b")}});
    EXPECT_EQ(text.find('\xff'), std::string::npos);
    EXPECT_TRUE(json::parse(text).is_object());
}

TEST(DumpIndented, IndentsByTwoAndEscapes) {
    EXPECT_EQ(dump_indented(json{{"a", json::array({"\u00e9"})}, {"b", nullptr}}, 2),
              "{\n  \"a\": [\n    \"\\u00e9\"\n  ],\n  \"b\": null\n}");
}

} // namespace
} // namespace kestrune

namespace kestrune {
namespace {

// Every reader against every kind of value: the right type gives the value,
// any other gives the fallback, and none throws.
struct ReaderCase {
    const char* label;
    json value;
    // Absent where the value is no text; an empty text counts as present.
    std::optional<std::string> text;
    // Holds -7, the fallback the test passes, where the value is no whole number in range; number
    // holds -7.5 in the same way.
    long long whole;
    double number;
    bool flag;
};

void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.label;
}

class Readers : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(Readers, GiveTheValueOnlyForItsOwnType) {
    const ReaderCase& c = GetParam();
    const json object{{"key", c.value}};
    EXPECT_EQ(optional_text(object, "key"), c.text);
    EXPECT_EQ(text_or(object, "key", "fallback"), c.text.value_or("fallback"));
    EXPECT_EQ(int_or(object, "key", -7), c.whole);
    EXPECT_EQ(number_or(object, "key", -7.5), c.number);
    EXPECT_EQ(bool_or(object, "key", false), c.flag);
    EXPECT_EQ(member_or_null(object, "key"), c.value);
    // Not an object, or no such key: the fallback.
    for (const json& other : {json(nullptr), json::array({1}), json("key"), json{{"k", 1}}}) {
        EXPECT_EQ(text_or(other, "key", "fallback"), "fallback");
        EXPECT_EQ(int_or(other, "key", -7), -7);
        EXPECT_EQ(number_or(other, "key", -7.5), -7.5);
        // The fallback is true here and false above, so a reader that ignored it would fail one of
        // the two.
        EXPECT_TRUE(bool_or(other, "key", true));
        EXPECT_TRUE(member_or_null(other, "key").is_null());
    }
}

// 60.0 reads as the integer 60 because nothing is lost, while 1.5 gives the fallback instead of
// being cut to 1. 1e30 and 18446744073709551615 exceed long long, so as integers they give -7 too,
// yet number_or still returns them, the second rounded to the nearest double. A boolean is not
// taken for the number 1, nor an array for the text inside it.
INSTANTIATE_TEST_SUITE_P(
    Values, Readers,
    ::testing::Values(ReaderCase{"Text", "yes", "yes", -7, -7.5, false},
                      ReaderCase{"EmptyText", "", "", -7, -7.5, false},
                      ReaderCase{"True", true, std::nullopt, -7, -7.5, true},
                      ReaderCase{"Integer", 42, std::nullopt, 42, 42.0, false},
                      ReaderCase{"Negative", -3, std::nullopt, -3, -3.0, false},
                      ReaderCase{"WholeFloat", 60.0, std::nullopt, 60, 60.0, false},
                      ReaderCase{"Fraction", 1.5, std::nullopt, -7, 1.5, false},
                      ReaderCase{"HugeFloat", 1e30, std::nullopt, -7, 1e30, false},
                      ReaderCase{"HugeUnsigned", json(std::uint64_t{18446744073709551615u}),
                                 std::nullopt, -7, 18446744073709551615.0, false},
                      ReaderCase{"Null", nullptr, std::nullopt, -7, -7.5, false},
                      ReaderCase{"Array", json::array({"yes"}), std::nullopt, -7, -7.5, false},
                      ReaderCase{"Object", json{{"key", "yes"}}, std::nullopt, -7, -7.5, false}),
    [](const ::testing::TestParamInfo<ReaderCase>& row) { return std::string(row.param.label); });

TEST(ShownText, TextAsItIsEverythingElseAsJsonAbsentAsEmpty) {
    const json object{{"s", "a"}, {"n", 3}, {"z", nullptr}, {"o", {{"a", 1}}}};
    EXPECT_EQ(shown_text(object, "s"), "a");
    EXPECT_EQ(shown_text(object, "n"), "3");
    EXPECT_EQ(shown_text(object, "o"), R"({"a": 1})");
    EXPECT_EQ(shown_text(object, "z"), "");
    EXPECT_EQ(shown_text(object, "absent"), "");
    // A null member is shown as empty, like an absent one, but a null passed by itself is written
    // as JSON.
    EXPECT_EQ(shown_text(json(nullptr)), "null");
}

TEST(Nesting, DeepTextIsRefusedAndDeepValuesAreWrittenCut) {
    const std::size_t limit = MAX_JSON_DEPTH;
    auto brackets = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // The limit itself is still accepted, and one level more is refused.
    EXPECT_FALSE(parse_or_discarded(brackets(limit)).is_discarded());
    EXPECT_TRUE(parse_or_discarded(brackets(limit + 1)).is_discarded());
    EXPECT_TRUE(parse_or_discarded("{\"a\": " + brackets(30000) + "}").is_discarded());
    // Brackets inside strings are text, not nesting.
    EXPECT_FALSE(parse_or_discarded("[\"" + std::string(1000, '[') + "\\\"\"]").is_discarded());

    // The loop wraps this first array limit + 5 times, which makes limit + 6 levels.
    json deep = json::array();
    for (std::size_t i = 0; i < limit + 5; ++i) {
        deep = json::array({deep});
    }
    const std::string line = dump_line(deep);
    // The kept levels write one "[" each at positions 0 to limit - 1, and the value below them is
    // replaced by null, so "null" starts at index limit.
    EXPECT_EQ(line.find("null"), limit) << "cut at the limit";
    EXPECT_FALSE(parse_or_discarded(line).is_discarded());
}

// Replies are told from non-JSON by their first character before any parse:
// every kind of JSON text must still get through, whatever white space or
// byte order mark comes first, and nothing else may.
TEST(ParseOrDiscarded, TellsJsonFromOtherTextsByItsBeginning) {
    struct Case {
        std::string text;
        bool is_json;
    };
    // A byte order mark counts at the very start, not after white space, and a vertical tab is no
    // JSON white space. The last two rows begin as JSON does, so their first character lets them
    // through and the parse itself has to refuse them.
    const Case cases[] = {
        {"{\"a\": 1}", true},
        {"[1, 2]", true},
        {"\"text\"", true},
        {"-1.5", true},
        {"0", true},
        {"7e3", true},
        {"true", true},
        {"false", true},
        {"null", true},
        {" \t\r\n{}", true},
        {"\xEF\xBB\xBF{\"a\": 1}", true},
        {"\xEF\xBB\xBF \n[]", true},
        {"", false},
        {" \r\n\t ", false},
        {"<html><body>503 Service Unavailable</body></html>", false},
        {"Service Unavailable", false},
        {"+1", false},
        {"\v{}", false},
        {" \xEF\xBB\xBF{}", false},
        {"{\"a\": ", false},
        {"nul", false},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(!parse_or_discarded(each.text).is_discarded(), each.is_json)
            << "text: " << each.text;
    }
}

} // namespace
} // namespace kestrune
