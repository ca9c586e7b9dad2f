// The tray icon's pixels: transparent around, a dark rounded square, a red dot.
#include "app/tray_icon_image.hpp"

#include <gtest/gtest.h>
#include <ostream>

namespace kestrune::app {
namespace {

// Draws the icon once per row and compares a single pixel with the colour expected there. The rows
// are chosen in pairs on both sides of an edge, so a shape that is shifted or has the wrong size
// fails by name.
struct PixelCase {
    const char* label;
    int x;
    int y;
    std::array<std::uint8_t, 4> rgba;
};

void PrintTo(const PixelCase& row, std::ostream* out) {
    *out << row.label << " (" << row.x << ", " << row.y << ")";
}

constexpr std::array<std::uint8_t, 4> clear{0, 0, 0, 0};
constexpr std::array<std::uint8_t, 4> dark{17, 17, 20, 255};
constexpr std::array<std::uint8_t, 4> red{229, 57, 53, 255};

class TrayIconPixel : public ::testing::TestWithParam<PixelCase> {};

TEST_P(TrayIconPixel, HasItsColour) {
    const PixelCase& row = GetParam();
    const IconImage image = draw_tray_icon();
    // Four bytes per pixel; an assertion, so a wrong size stops the test before a pixel is read.
    ASSERT_EQ(image.rgba.size(), 64U * 64U * 4U);
    EXPECT_EQ(image.pixel(row.x, row.y), row.rgba);
}

// The dot reaches 14 pixels from (32, 32): x 18 and 46 are red, 17 is dark. (19, 19) lies about
// 18.4 away, so a square dot would fail there.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayIconPixel,
    ::testing::Values(
        PixelCase{"outside_top_left", 1, 1, clear}, PixelCase{"rounded_corner", 3, 3, clear},
        PixelCase{"top_edge", 32, 2, dark}, PixelCase{"left_edge", 2, 32, dark},
        PixelCase{"bottom_right_edge", 62, 40, dark},
        PixelCase{"outside_bottom_right", 63, 63, clear},
        PixelCase{"inside_the_corner_curve", 7, 7, dark}, PixelCase{"dot_centre", 32, 32, red},
        PixelCase{"dot_left_edge", 18, 32, red}, PixelCase{"dot_right_edge", 46, 32, red},
        PixelCase{"beside_the_dot", 17, 32, dark}, PixelCase{"dot_box_corner", 19, 19, dark}),
    [](const ::testing::TestParamInfo<PixelCase>& row) { return std::string(row.param.label); });

} // namespace
} // namespace kestrune::app
