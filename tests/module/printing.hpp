// How the module's tests print: parameterised cases are named after their
// row's `name` (readable, stable names), and Qt strings print as text.
#pragma once

#include <QString>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

// Found by argument lookup, so it must sit in QString's namespace.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kestrune::testing {

struct CaseName {
    template <typename Row> std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

} // namespace kestrune::testing
