// The D-Bus wire format: bounded reads and aligned writes of marshalled
// values, and whole messages to bytes and back. Every offset is counted from
// the start of the message (a body starts 8-aligned, so the body's own
// offsets align the same).
#pragma once

#include "platform/dbus/dbus_message.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrune::platform::dbus {

// Nothing this program asks the bus for comes near this; a bigger message is
// refused before it is read into memory.
inline constexpr std::size_t max_message_bytes = 1024 * 1024;
// The fixed part of a header, up to and with the length of its field array.
inline constexpr std::size_t fixed_header_bytes = 16;

// Reads marshalled values from `data`; every read throws MalformedMessage
// rather than pass the end, and padding must be zero.
class Cursor {
  public:
    Cursor(std::span<const std::uint8_t> data, bool big_endian, std::size_t pos = 0)
        : data_(data), big_endian_(big_endian), pos_(pos) {}

    std::size_t pos() const { return pos_; }
    std::size_t size() const { return data_.size(); }
    void align(std::size_t alignment);
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    bool boolean();
    // The next `count` bytes.
    std::span<const std::uint8_t> take(std::size_t count);
    std::string_view string(); // UTF-8, NUL-terminated, without NUL inside
    std::string_view path();
    std::string_view signature();
    // The length of an array and the alignment of its first element; gives
    // the offset where its elements end.
    std::size_t array_end(char element);

    // Checks the value of the complete type at `at` in `types`, moving past
    // it in both; `depth` counts the containers around it.
    void value(std::string_view types, std::size_t& at, int depth);

  private:
    std::uint64_t number(std::size_t size);
    // `length` bytes and the NUL after them.
    std::string_view terminated(std::size_t length);

    std::span<const std::uint8_t> data_;
    bool big_endian_;
    std::size_t pos_;
};

// Appends little-endian values to a buffer, padding with zeros.
class Sink {
  public:
    explicit Sink(std::vector<std::uint8_t>& out) : out_(out) {}

    void align(std::size_t alignment);
    void u8(std::uint8_t value) { out_.push_back(value); }
    void u32(std::uint32_t value);
    void string(std::string_view text); // the caller has checked it
    void signature(std::string_view signature);
    // Writes a placeholder for a length; `patch` fills it in.
    std::size_t length_slot();
    void patch(std::size_t slot, std::size_t length);
    std::size_t size() const { return out_.size(); }

  private:
    std::vector<std::uint8_t>& out_;
};

// How many bytes the message that starts with `fixed` takes; throws
// MalformedMessage for a header that is not one or a message over the limit.
std::size_t message_size(std::span<const std::uint8_t, fixed_header_bytes> fixed);

// The bytes of `message` sent as `serial`; throws std::invalid_argument when
// its header lacks what its type needs or it is over the limit.
std::vector<std::uint8_t> encode(const Message& message, std::uint32_t serial);

// A whole message from `bytes`, every field and argument checked; throws
// MalformedMessage for anything that is not a valid message.
Message decode(std::span<const std::uint8_t> bytes);

} // namespace kestrune::platform::dbus
