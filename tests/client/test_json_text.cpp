#include "kestrune/json_text.hpp"

#include <gtest/gtest.h>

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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump_line(c.value), c.expected) << c.label;
    }
}

TEST(DumpLine, SurvivesInvalidUtf8) {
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
