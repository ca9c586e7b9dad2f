// Which reference an invoke names a method by: the plain name lets Qt pick
// the overload; a full signature pins one overload by its index.
#include "kestrune/meld/channel.hpp"
#include "test_names.hpp"

#include <gtest/gtest.h>
#include <ostream>

namespace {

using kestrune::json;

// The expected table maps a base name either to a string, the plain name, or to a number, the
// index of one overload.
struct TableCase {
    const char* label;
    json methods;
    kestrune::meld::MethodTable expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the row's
// raw bytes.
void PrintTo(const TableCase& row, std::ostream* os) {
    *os << row.label;
}

class MethodTableRule : public ::testing::TestWithParam<TableCase> {};

// The base name is the text before the bracket. Its first pair decides: a plain name maps to
// itself, a signature to its index, and later pairs of that base name change nothing.
TEST_P(MethodTableRule, FirstPairOfEachBaseNameWins) {
    EXPECT_EQ(kestrune::meld::method_table(GetParam().methods), GetParam().expected);
}

// For seek, "seek(int)" comes first and gives 3, so index 4 is dropped. Among the malformed
// entries, ["lonely"] has no index, 7 is no pair and [3, 4] has no text as its name, which leaves
// only "ok". A null list gives an empty table.
INSTANTIATE_TEST_SUITE_P(
    Cases, MethodTableRule,
    ::testing::Values(
        TableCase{"plain_name_then_signature",
                  json::parse(R"j([["sendCommandWithArgs", 5],
                                  ["sendCommandWithArgs(QString,QJsonArray)", 5]])j"),
                  {{"sendCommandWithArgs", "sendCommandWithArgs"}}},
        TableCase{"signature_then_plain_name",
                  json::parse(R"j([["sendCommandWithArgs(QString,QJsonArray)", 5],
                                  ["sendCommandWithArgs", 5]])j"),
                  {{"sendCommandWithArgs", 5}}},
        TableCase{"later_overload_is_ignored",
                  json::parse(R"j([["seek(int)", 3], ["seek(QString)", 4]])j"),
                  {{"seek", 3}}},
        TableCase{"several_methods",
                  json::parse(
                      R"j([["sendCommand", 7], ["deleteLater", 2], ["sendCommand(QString)", 7]])j"),
                  {{"deleteLater", "deleteLater"}, {"sendCommand", "sendCommand"}}},
        TableCase{"malformed_pairs_are_skipped",
                  json::parse(R"j([["lonely"], 7, [3, 4], ["ok", 1]])j"),
                  {{"ok", "ok"}}},
        TableCase{"no_list", json(nullptr), {}}),
    kestrune::testing::RowLabel{});

} // namespace
