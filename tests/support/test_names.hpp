// Names for the rows of parameterised tables, so that test names read well and
// stay the same from build to build (never bytes of a printed value).
#pragma once

#include <cctype>
#include <cstddef>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace kestrune::testing {

// The name generator of a table whose rows carry a `label`.
struct RowLabel {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& row) const {
        return std::string(row.param.label);
    }
};

// A name for a row known by a text (what a user typed, a request body): the
// row's place in the table, then the text's letters and digits with every
// other run of bytes as one "_". The place keeps apart texts that differ
// only in punctuation.
inline std::string text_name(std::string_view text, std::size_t index) {
    std::string name = std::to_string(index);
    bool gap = true;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 &&
            static_cast<unsigned char>(c) < 0x80) {
            if (gap) {
                name += '_';
            }
            name += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

} // namespace kestrune::testing
