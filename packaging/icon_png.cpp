// Writes the tray's icon as a PNG of the given size, for the icon theme the
// applications menu reads: the same pixels the tray shows, scaled smoothly.
//
//   kestrune-icon-png SIZE OUTPUT.png
#include "app/tray_icon_image.hpp"

#include <QImage>
#include <charconv>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kestrune-icon-png SIZE OUTPUT.png\n");
        return 2;
    }
    const std::string_view text(argv[1]);
    int size = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), size);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || size < 1 ||
        size > 1024) {
        std::fprintf(stderr, "kestrune-icon-png: SIZE must be 1 to 1024, not %s\n", argv[1]);
        return 2;
    }
    const kestrune::app::IconImage icon = kestrune::app::draw_tray_icon();
    const QImage drawn(icon.rgba.data(), kestrune::app::IconImage::size,
                       kestrune::app::IconImage::size, QImage::Format_RGBA8888);
    const QImage scaled =
        size == kestrune::app::IconImage::size
            ? drawn
            : drawn.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!scaled.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "kestrune-icon-png: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
