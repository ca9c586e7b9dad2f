/*
 * Turns whole D-Bus messages into bytes and back. `message_size` works out a message's full length
 * from its first 16 bytes, and `decode` then walks the complete buffer with a `Cursor`: fixed
 * header, header fields, then each argument the signature names. `encode` writes the same layout
 * through a `Sink`, in little-endian order only. Both share `header_complete`, so the required
 * fields are the same in each direction. Bad input raises MalformedMessage, while a message that
 * cannot be sent raises std::invalid_argument.
 */
#include "platform/dbus/dbus_wire.hpp"

#include "platform/dbus/dbus_syntax.hpp"

#include <stdexcept>
#include <string>

namespace kestrune::platform::dbus {
namespace {

// The protocol's own bound on one array's bytes.
constexpr std::size_t max_array_bytes = 64 * 1024 * 1024;
constexpr std::uint8_t protocol_version = 1;

// The known codes stay far below 32, which lets `decode` keep one bit for each in an unsigned.
enum Field : std::uint8_t {
    field_path = 1,
    field_interface = 2,
    field_member = 3,
    field_error_name = 4,
    field_reply_serial = 5,
    field_destination = 6,
    field_sender = 7,
    field_signature = 8,
    field_unix_fds = 9,
};

// The type each header field must have; null for fields this program does not know.
const char* field_type(std::uint8_t code) {
    switch (code) {
    case field_path:
        return "o";
    case field_interface:
    case field_member:
    case field_error_name:
    case field_destination:
    case field_sender:
        return "s";
    case field_reply_serial:
    case field_unix_fds:
        return "u";
    case field_signature:
        return "g";
    default:
        return nullptr;
    }
}

[[noreturn]] void malformed(const std::string& what) {
    throw MalformedMessage("malformed D-Bus message: " + what);
}

std::size_t aligned(std::size_t offset, std::size_t alignment) {
    // Rounds up to a multiple of `alignment`, which must not be 0: 13 to 8 gives 20 / 8 * 8 = 16,
    // and 16 stays 16.
    return (offset + alignment - 1) / alignment * alignment;
}

std::uint32_t load_u32(const std::uint8_t* bytes, bool big_endian) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // Building the value by shifts makes the result independent of the host's own byte order:
        // 00 00 01 00 is 256 when read as big-endian and 65536 as little-endian.
        value |= static_cast<std::uint32_t>(bytes[i]) << (big_endian ? (3 - i) * 8 : i * 8);
    }
    return value;
}

std::string checked_name(std::string_view name, bool (*valid)(std::string_view), const char* what) {
    // The name is still a view into the message here; it is copied only once it has passed.
    if (!valid(name)) {
        malformed(std::string("a header field that is not ") + what);
    }
    return std::string(name);
}

// What the header of each type of message must carry.
bool header_complete(const Header& header) {
    switch (header.type) {
    case MessageType::method_call:
        return !header.path.empty() && !header.member.empty();
    case MessageType::method_return:
        return header.reply_serial.has_value();
    case MessageType::error:
        return !header.error_name.empty() && header.reply_serial.has_value();
    case MessageType::signal:
        return !header.path.empty() && !header.interface.empty() && !header.member.empty();
    default:
        // Types this program does not know are kept, to be dropped unread.
        return header.type != MessageType::invalid;
    }
}

// Reads one field's value, with the cursor just past the field's signature. `decode` has already
// matched `type` for the known codes, so they call the fitting reader directly; `type` is used
// only to walk past the value of an unknown field, which is checked but not stored.
void read_field(Cursor& fields, Header& header, std::uint8_t code, std::string_view type) {
    switch (code) {
    case field_path:
        header.path = std::string(fields.path());
        break;
    case field_interface:
        header.interface = checked_name(fields.string(), valid_interface_name, "an interface");
        break;
    case field_member:
        header.member = checked_name(fields.string(), valid_member_name, "a member");
        break;
    case field_error_name:
        header.error_name = checked_name(fields.string(), valid_interface_name, "an error name");
        break;
    case field_reply_serial:
        header.reply_serial = fields.u32();
        // Serial 0 is never a message's own serial, so no call could match such a reply.
        if (*header.reply_serial == 0) {
            malformed("a reply to serial 0");
        }
        break;
    case field_destination:
        header.destination = checked_name(fields.string(), valid_bus_name, "a bus name");
        break;
    case field_sender:
        header.sender = checked_name(fields.string(), valid_bus_name, "a bus name");
        break;
    case field_signature:
        header.signature = std::string(fields.signature());
        break;
    case field_unix_fds:
        // Never negotiated, so never sent with a message to us.
        (void)fields.u32();
        break;
    default: {
        std::size_t at = 0;
        // Inside the field array, its struct and the variant.
        fields.value(type, at, 3);
        break;
    }
    }
}

} // namespace

void Cursor::align(std::size_t alignment) {
    const std::size_t next = aligned(pos_, alignment);
    // Tested before the loop so that the padding bytes can be read without passing the end.
    if (next > data_.size()) {
        malformed("truncated");
    }
    for (; pos_ < next; ++pos_) {
        if (data_[pos_] != 0) {
            malformed("padding that is not zero");
        }
    }
}

std::span<const std::uint8_t> Cursor::take(std::size_t count) {
    // Comparing with what is left, instead of adding `count` to the position, cannot overflow. It
    // relies on `pos_` never exceeding the size, which each move of the cursor keeps true.
    if (count > data_.size() - pos_) {
        malformed("truncated");
    }
    const auto part = data_.subspan(pos_, count);
    pos_ += count;
    return part;
}

std::uint64_t Cursor::number(std::size_t size) {
    // A number is aligned to its own width, so `size` serves as both and must be 2, 4 or 8.
    align(size);
    const auto bytes = take(size);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // The first byte is the highest in big-endian order: for size 2 the shifts are 8 and 0, so
        // 01 02 gives 0x0102, or 0x0201 in little-endian order.
        const std::size_t shift = big_endian_ ? (size - 1 - i) * 8 : i * 8;
        value |= static_cast<std::uint64_t>(bytes[i]) << shift;
    }
    return value;
}

std::uint8_t Cursor::u8() {
    return take(1)[0];
}

std::uint16_t Cursor::u16() {
    return static_cast<std::uint16_t>(number(2));
}

std::uint32_t Cursor::u32() {
    return static_cast<std::uint32_t>(number(4));
}

std::uint64_t Cursor::u64() {
    return number(8);
}

bool Cursor::boolean() {
    const std::uint32_t value = u32();
    if (value > 1) {
        malformed("a boolean that is neither 0 nor 1");
    }
    return value == 1;
}

// `length` does not count the NUL. The view returned points into the cursor's data and is valid
// only as long as that buffer is.
std::string_view Cursor::terminated(std::size_t length) {
    const auto bytes = take(length);
    if (u8() != 0) {
        malformed("text without its terminating NUL");
    }
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view Cursor::string() {
    const std::string_view text = terminated(u32());
    if (!valid_utf8(text)) {
        malformed("a string that is not UTF-8 without NUL");
    }
    return text;
}

std::string_view Cursor::path() {
    // A path has the same wire form as a string, so only the grammar check is added.
    const std::string_view text = string();
    if (!valid_object_path(text)) {
        malformed("an object path that is not one");
    }
    return text;
}

std::string_view Cursor::signature() {
    // Unlike a string, a signature has a one-byte length and therefore no padding before it.
    const std::string_view text = terminated(u8());
    if (!valid_signature(text)) {
        malformed("a signature that is not one");
    }
    return text;
}

std::size_t Cursor::array_end(char element) {
    const std::uint32_t length = u32();
    if (length > max_array_bytes) {
        malformed("an array over the protocol's limit");
    }
    // The padding before the first element is there even for an empty array and is not part of
    // `length`. With the length word at offset 0 and 8-aligned elements, the first stands at 8 and
    // a length of 16 ends at 24.
    align(alignment_of(element));
    // The check follows the alignment, as the padding has used up some of the bytes left.
    if (length > data_.size() - pos_) {
        malformed("an array longer than the message");
    }
    return pos_ + length;
}

// Walks one value recursively, driven by its type code, and throws if its bytes do not fit.
// `types` must have passed the signature checks: the walk counts on closed brackets and on structs
// with at least one field. Simple values are read just for their checks and the results dropped.
void Cursor::value(std::string_view types, std::size_t& at, int depth) {
    if (at >= types.size()) {
        malformed("a value beyond its signature");
    }
    const char code = types[at];
    const auto enter = [depth] {
        // A signature's own depth limit does not bound variants, as each brings a new signature;
        // this count does. At depth 63 one more container may open, at 64 it throws.
        if (depth + 1 > max_value_depth) {
            malformed("containers nested too deeply");
        }
    };
    switch (code) {
    case 'y':
        (void)u8();
        break;
    case 'n':
    case 'q':
        (void)u16();
        break;
    case 'b':
        (void)boolean();
        break;
    case 'i':
    case 'u':
    case 'h':
        (void)u32();
        break;
    case 'x':
    case 't':
    case 'd':
        (void)u64();
        break;
    case 's':
        (void)string();
        break;
    case 'o':
        (void)path();
        break;
    case 'g':
        (void)signature();
        break;
    case 'a': {
        enter();
        const std::size_t element = at + 1;
        if (element >= types.size()) {
            malformed("an array without an element type");
        }
        const std::size_t end = array_end(types[element]);
        // Every byte value is valid, so a byte array is skipped in one step; `array_end` has
        // already made sure that it fits.
        if (types[element] == 'y') {
            pos_ = end;
        }
        while (pos_ < end) {
            // Each element is read with a fresh index, since all of them share the one element
            // type.
            std::size_t each = element;
            value(types, each, depth + 1);
            // An element is bounded only by the whole message while it is read, so running over
            // the array's end shows up here.
            if (pos_ > end) {
                malformed("an array element past the array's end");
            }
        }
        // An empty or skipped array never walks its element type, so the next type is found from
        // the signature. In "a{sv}u" this gives 5, the 'u', and returning avoids the final step
        // past it.
        at = type_end(types, element);
        return;
    }
    case '(':
    case '{': {
        enter();
        align(8);
        const char close = code == '(' ? ')' : '}';
        // From here the nested calls move `at` over the fields; it stops on the closing bracket,
        // which the step after the switch passes.
        ++at;
        while (at < types.size() && types[at] != close) {
            value(types, at, depth + 1);
        }
        break;
    }
    case 'v': {
        enter();
        const std::string_view inner = signature();
        if (!valid_single_type(inner)) {
            malformed("a variant whose signature is not one complete type");
        }
        // The content follows the variant's own signature with its own index, while `at` moves
        // only past the 'v'.
        std::size_t inner_at = 0;
        value(inner, inner_at, depth + 1);
        break;
    }
    default:
        malformed(std::string("an unknown type code '") + code + "'");
    }
    ++at;
}

void Sink::align(std::size_t alignment) {
    // Padding depends on the buffer's size, so the buffer must begin where the message does.
    out_.resize(aligned(out_.size(), alignment), 0);
}

void Sink::u32(std::uint32_t value) {
    align(4);
    for (int i = 0; i < 4; ++i) {
        out_.push_back(static_cast<std::uint8_t>(value >> (i * 8)));
    }
}

void Sink::string(std::string_view text) {
    u32(static_cast<std::uint32_t>(text.size()));
    out_.insert(out_.end(), text.begin(), text.end());
    out_.push_back(0);
}

void Sink::signature(std::string_view signature) {
    // The length must fit in one byte; `encode` ensures this for the body's signature by checking
    // it first.
    out_.push_back(static_cast<std::uint8_t>(signature.size()));
    out_.insert(out_.end(), signature.begin(), signature.end());
    out_.push_back(0);
}

std::size_t Sink::length_slot() {
    align(4);
    // An offset stays good when the buffer grows and moves, which a pointer would not.
    const std::size_t slot = out_.size();
    out_.resize(slot + 4, 0);
    return slot;
}

void Sink::patch(std::size_t slot, std::size_t length) {
    for (std::size_t i = 0; i < 4; ++i) {
        out_[slot + i] = static_cast<std::uint8_t>(length >> (i * 8));
    }
}

std::size_t message_size(std::span<const std::uint8_t, fixed_header_bytes> fixed) {
    if (fixed[0] != 'l' && fixed[0] != 'B') {
        malformed("an unknown byte order");
    }
    if (fixed[3] != protocol_version) {
        malformed("an unknown protocol version");
    }
    const bool big_endian = fixed[0] == 'B';
    const std::size_t body = load_u32(&fixed[4], big_endian);
    const std::size_t fields = load_u32(&fixed[12], big_endian);
    // Each length is tested before they are added, so the sum below cannot wrap.
    if (body > max_message_bytes || fields > max_message_bytes) {
        malformed("a message over the size limit");
    }
    // The field array is padded to 8 before the body, even when the body is empty. With 109 bytes
    // of fields and a 5-byte body, 16 + 109 = 125 rounds to 128, and the total is 133.
    const std::size_t total = aligned(fixed_header_bytes + fields, 8) + body;
    if (total > max_message_bytes) {
        malformed("a message over the size limit");
    }
    return total;
}

std::vector<std::uint8_t> encode(const Message& message, std::uint32_t serial) {
    const Header& header = message.header();
    // A big-endian message is refused because its body is copied unchanged below, under a header
    // that declares little-endian. Types above 4 are refused too, although `decode` accepts them.
    if (!header_complete(header) || static_cast<int>(header.type) > 4 || serial == 0 ||
        !valid_signature(header.signature) || message.big_endian()) {
        throw std::invalid_argument("a D-Bus message that cannot be sent");
    }
    std::vector<std::uint8_t> out;
    out.reserve(128 + message.body().size());
    Sink sink(out);
    sink.u8('l');
    sink.u8(static_cast<std::uint8_t>(header.type));
    sink.u8(header.flags);
    sink.u8(protocol_version);
    sink.u32(static_cast<std::uint32_t>(message.body().size()));
    sink.u32(serial);
    const std::size_t slot = sink.length_slot();
    // The slot is at offset 12, so the fields start at 16, already aligned to 8, and the length
    // needs no padding taken off.
    const std::size_t start = sink.size();
    const auto text_field = [&sink](std::uint8_t code, const char* type, const std::string& text) {
        // An empty text stands for an absent field and writes nothing.
        if (text.empty()) {
            return;
        }
        // A field is a struct of its code and a variant. For the path "/a" at 16, the code and
        // signature take 16 to 19, the length 20 to 23, and the text with its NUL 24 to 26; the
        // next field starts at 32.
        sink.align(8);
        sink.u8(code);
        sink.signature(type);
        if (type[0] == 'g') {
            sink.signature(text);
        } else {
            sink.string(text);
        }
    };
    text_field(field_path, "o", header.path);
    text_field(field_interface, "s", header.interface);
    text_field(field_member, "s", header.member);
    text_field(field_error_name, "s", header.error_name);
    if (header.reply_serial) {
        sink.align(8);
        sink.u8(field_reply_serial);
        sink.signature("u");
        sink.u32(*header.reply_serial);
    }
    text_field(field_destination, "s", header.destination);
    text_field(field_sender, "s", header.sender);
    text_field(field_signature, "g", header.signature);
    // Patched before the alignment, because the array's length leaves out the padding that follows
    // its last field.
    sink.patch(slot, sink.size() - start);
    sink.align(8);
    out.insert(out.end(), message.body().begin(), message.body().end());
    // This also covers the casts to 32 bits above: a length too big for them is far over the
    // limit, so no message with a cut-off length is returned.
    if (out.size() > max_message_bytes) {
        throw std::invalid_argument("a D-Bus message over the size limit");
    }
    return out;
}

Message decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < fixed_header_bytes) {
        malformed("truncated");
    }
    // The buffer must hold exactly one message, so the caller has to cut the stream at
    // `message_size` first.
    if (message_size(bytes.first<fixed_header_bytes>()) != bytes.size()) {
        malformed("lengths that do not add up to the message's");
    }
    const bool big_endian = bytes[0] == 'B';
    // Starts at 1, past the byte-order mark. The reads below must keep the wire's order: type,
    // flags, version, body length, serial, then the field array at offset 12.
    Cursor cursor(bytes, big_endian, 1);
    Header header;
    header.type = static_cast<MessageType>(cursor.u8());
    header.flags = cursor.u8();
    (void)cursor.u8(); // the version, checked above
    const std::size_t body_size = cursor.u32();
    header.serial = cursor.u32();
    if (header.serial == 0) {
        malformed("serial 0");
    }
    const std::size_t fields_end = cursor.array_end('(');
    unsigned seen = 0;
    while (cursor.pos() < fields_end) {
        // Fields are padded between each other only. If the array's length counted padding after
        // the last field, another field would be read there and refused as code 0, as running past
        // the end or as truncated.
        cursor.align(8);
        const std::uint8_t code = cursor.u8();
        if (code == 0) {
            malformed("header field 0");
        }
        const std::string_view type = cursor.signature();
        if (!valid_single_type(type)) {
            malformed("a header field whose signature is not one complete type");
        }
        const char* expected = field_type(code);
        if (expected != nullptr) {
            if (type != expected) {
                malformed("header field " + std::to_string(code) + " of the wrong type");
            }
            // Only known codes get here, so the shift stays within the type. Unknown fields may
            // repeat.
            if ((seen & (1u << code)) != 0) {
                malformed("header field " + std::to_string(code) + " twice");
            }
            seen |= 1u << code;
        }
        read_field(cursor, header, code, type);
        if (cursor.pos() > fields_end) {
            malformed("a header field past the field array's end");
        }
    }
    cursor.align(8);
    if (bytes.size() - cursor.pos() != body_size) {
        malformed("a body of the wrong length");
    }
    if (header.type == MessageType::invalid || !header_complete(header)) {
        malformed("a header without the fields its type needs");
    }
    // The opposite case, a signature without a body, fails in the loop below, since every type
    // takes at least one byte.
    if (body_size > 0 && header.signature.empty()) {
        malformed("a body without a signature");
    }
    const auto body = bytes.subspan(cursor.pos());
    Cursor arguments(body, big_endian);
    std::size_t at = 0;
    // Each round checks one argument and moves `at` past its type. For "su" with the text "hi",
    // the string takes bytes 0 to 6, one byte pads to 8, and the number ends at 12, which must be
    // the body's size.
    while (at < header.signature.size()) {
        arguments.value(header.signature, at, 0);
    }
    if (arguments.pos() != body.size()) {
        malformed("bytes after the last argument");
    }
    // The body is copied, so the message does not depend on `bytes` afterwards. It stays in the
    // sender's byte order, which is why `big_endian` goes along with it.
    return Message(std::move(header), std::vector<std::uint8_t>(body.begin(), body.end()),
                   big_endian);
}

} // namespace kestrune::platform::dbus
