/*
 * Draws the tray icon in code, testing each pixel against the two shapes and writing the colour of
 * the one on top.
 */
#include "app/tray_icon_image.hpp"

namespace kestrune::app {

namespace {

constexpr int square_from = 2;
constexpr int square_to = 62; // inclusive
constexpr int corner_radius = 14;
constexpr int dot_from = 18;
constexpr int dot_to = 46; // inclusive

constexpr std::array<std::uint8_t, 4> square_colour{17, 17, 20, 255};
constexpr std::array<std::uint8_t, 4> dot_colour{229, 57, 53, 255};

// Compares squares, so no root is needed; a point exactly on the radius counts as inside.
bool within_circle(int x, int y, int cx, int cy, int radius) {
    const int dx = x - cx;
    const int dy = y - cy;
    return dx * dx + dy * dy <= radius * radius;
}

bool in_rounded_square(int x, int y) {
    if (x < square_from || x > square_to || y < square_from || y > square_to) {
        return false;
    }
    const int near_x = square_from + corner_radius;
    const int far_x = square_to - corner_radius;
    // Clamps the point to the inner square from 16 to 48 and measures from there, which rounds
    // only the corners. For (2, 2) the centre is (16, 16) and 196 + 196 exceeds 196: outside. For
    // (2, 32) it is (16, 32) and 196 + 0 just fits: inside.
    const int cx = x < near_x ? near_x : (x > far_x ? far_x : x);
    const int cy = y < near_x ? near_x : (y > far_x ? far_x : y);
    return within_circle(x, y, cx, cy, corner_radius);
}

bool in_dot(int x, int y) {
    // Gives centre 32 and radius 14.
    const int centre = (dot_from + dot_to) / 2;
    return within_circle(x, y, centre, centre, (dot_to - dot_from) / 2);
}

} // namespace

std::array<std::uint8_t, 4> IconImage::pixel(int x, int y) const {
    // Pixel (1, 2) starts at byte (2 * 64 + 1) * 4 = 516. Nothing checks the range: x and y must
    // be 0 to 63.
    const std::size_t at = (static_cast<std::size_t>(y) * size + static_cast<std::size_t>(x)) * 4;
    return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

IconImage draw_tray_icon() {
    IconImage image;
    image.rgba.assign(static_cast<std::size_t>(IconImage::size) * IconImage::size * 4, 0);
    for (int y = 0; y < IconImage::size; ++y) {
        for (int x = 0; x < IconImage::size; ++x) {
            const std::array<std::uint8_t, 4>* colour = nullptr;
            // Tested first because the dot lies within the square.
            if (in_dot(x, y)) {
                colour = &dot_colour;
            } else if (in_rounded_square(x, y)) {
                colour = &square_colour;
            }
            if (colour != nullptr) {
                const std::size_t at =
                    (static_cast<std::size_t>(y) * IconImage::size + static_cast<std::size_t>(x)) *
                    4;
                for (std::size_t i = 0; i < 4; ++i) {
                    image.rgba[at + i] = (*colour)[i];
                }
            }
        }
    }
    return image;
}

} // namespace kestrune::app
