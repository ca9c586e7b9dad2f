#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kestrune::app {

// The tray icon: 64 × 64 RGBA, transparent, a dark rounded square (corners
// (2, 2) and (62, 62) inclusive, radius 14) with a red dot (bounding box
// (18, 18) to (46, 46)).
struct IconImage {
    static constexpr int size = 64;
    std::vector<std::uint8_t> rgba; // size × size pixels, row by row, 4 bytes each

    std::array<std::uint8_t, 4> pixel(int x, int y) const;
};

IconImage draw_tray_icon();

} // namespace kestrune::app
