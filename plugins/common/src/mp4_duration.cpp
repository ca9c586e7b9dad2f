/*
 * Walks the box structure of an MP4 to tell whether the file is complete and how long it plays,
 * without decoding any media. Both public functions open the file through the same check for a
 * leading file-type box, then step from box to box by the sizes the headers state. One wants the
 * top-level boxes to end exactly at the file size; the other goes down from "moov" to "mvhd" and
 * divides its duration by its timescale. A file that cannot be opened or read gives false or no
 * value.
 */
#include "kestrune/mp4_duration.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <string_view>

namespace kestrune {
namespace {

// Big-endian, most significant byte first: 00 00 03 e8 gives 1000. A count above 8 would shift the
// first bytes out.
std::uint64_t read_be(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Offsets count from the start of the file, not of the parent, so a box's content runs from start
// + header to start + size.
struct Box {
    std::uint64_t start = 0;  // offset of the box header
    std::uint64_t size = 0;   // whole box, header included
    std::uint64_t header = 0; // 8, or 16 with a 64-bit size
    std::array<char, 4> type{};
};

// The box at `offset`, inside a parent ending at `end`.
std::optional<Box> read_box(std::ifstream& in, std::uint64_t offset, std::uint64_t end) {
    if (offset + 8 > end) {
        return std::nullopt;
    }
    unsigned char head[16];
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(reinterpret_cast<char*>(head), 8)) {
        return std::nullopt;
    }
    Box box;
    box.start = offset;
    box.header = 8;
    box.size = read_be(head, 4);
    std::copy(head + 4, head + 8, box.type.begin());
    // A 32-bit size of 1 says that the real size follows the type as 64 bits. The stream already
    // stands there, so no seek is needed.
    if (box.size == 1) {
        if (!in.read(reinterpret_cast<char*>(head + 8), 8)) {
            return std::nullopt;
        }
        box.size = read_be(head + 8, 8);
        box.header = 16;
    } else if (box.size == 0) {
        box.size = end - offset; // extends to the end of its parent
    }
    if (box.size < box.header || offset + box.size > end) {
        return std::nullopt;
    }
    return box;
}

// Looks at siblings only, stepping over each box with everything inside it. `from` must be the
// start of a box, or content would be read as a header.
std::optional<Box> find_box(std::ifstream& in, std::uint64_t from, std::uint64_t end,
                            std::string_view type) {
    for (std::uint64_t offset = from; offset < end;) {
        const auto box = read_box(in, offset, end);
        if (!box) {
            return std::nullopt;
        }
        if (std::string_view(box->type.data(), 4) == type) {
            return box;
        }
        offset += box->size;
    }
    return std::nullopt;
}

struct Opened {
    std::ifstream in;
    std::uint64_t size = 0;
};

// The file opened, when it begins with an MP4's file-type box.
std::optional<Opened> open_mp4(const std::filesystem::path& media) {
    std::error_code error;
    Opened opened;
    opened.size = std::filesystem::file_size(media, error);
    opened.in.open(media, std::ios::binary);
    if (error || !opened.in) {
        return std::nullopt;
    }
    const auto first = read_box(opened.in, 0, opened.size);
    if (!first || std::string_view(first->type.data(), 4) != "ftyp") {
        return std::nullopt;
    }
    return opened;
}

} // namespace

bool mp4_is_whole(const std::filesystem::path& media) {
    std::optional<Opened> opened = open_mp4(media);
    if (!opened) {
        return false;
    }
    std::uint64_t offset = 0;
    while (offset < opened->size) {
        const auto box = read_box(opened->in, offset, opened->size);
        if (!box) {
            return false; // a box that runs past the end: the file was cut
        }
        offset += box->size;
    }
    return offset == opened->size;
}

std::optional<double> mp4_duration(const std::filesystem::path& media) {
    // An MP4 opens with its file-type box; anything else is left to ffprobe.
    std::optional<Opened> opened = open_mp4(media);
    if (!opened) {
        return std::nullopt;
    }
    std::ifstream& in = opened->in;
    const std::uint64_t size = opened->size;
    const auto moov = find_box(in, 0, size, "moov");
    if (!moov) {
        return std::nullopt;
    }
    const auto mvhd = find_box(in, moov->start + moov->header, moov->start + moov->size, "mvhd");
    if (!mvhd) {
        return std::nullopt;
    }
    unsigned char body[32];
    in.seekg(static_cast<std::streamoff>(mvhd->start + mvhd->header));
    if (!in.read(reinterpret_cast<char*>(body), 4)) {
        return std::nullopt;
    }
    const bool wide = body[0] == 1; // version 1: 64-bit times and duration
    // What follows the version and flags: two times, timescale and duration, 4+4+4+4 bytes in
    // version 0 and 8+8+4+8 in version 1.
    const int fields = wide ? 28 : 16;
    // Checked against the box first, so a short "mvhd" never has its fields read from the box
    // after it.
    if (mvhd->size < mvhd->header + 4 + static_cast<std::uint64_t>(fields) ||
        !in.read(reinterpret_cast<char*>(body + 4), fields)) {
        return std::nullopt;
    }
    // Offsets include the 4 bytes of version and flags: 4+4+4 is 12, 4+8+8 is 20.
    const std::uint64_t timescale = read_be(body + (wide ? 20 : 12), 4);
    const std::uint64_t duration = read_be(body + (wide ? 24 : 16), wide ? 8 : 4);
    // All bits set, in the width of the field, marks a duration that is not known.
    const std::uint64_t unknown = wide ? ~std::uint64_t{0} : 0xffffffffu;
    if (timescale == 0 || duration == 0 || duration == unknown) {
        return std::nullopt;
    }
    // In seconds: 45000 at a timescale of 1000 gives 45.0.
    return static_cast<double>(duration) / static_cast<double>(timescale);
}

} // namespace kestrune
