// The D-Bus marshaller on byte buffers: what it writes reads back the same,
// and every malformed input is refused with MalformedMessage, never read past
// its end.
#include "platform/dbus/dbus_message.hpp"
#include "platform/dbus/dbus_wire.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace kestrune::platform::dbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes repeated(const Bytes& part, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) {
        out = out + part;
    }
    return out;
}

Bytes text(const std::string& chars) {
    return Bytes(chars.begin(), chars.end());
}

// A method return whose body is `body` as given, right or wrong.
Bytes reply_with(const std::string& signature, const Bytes& body) {
    // D-Bus requires a reply serial on a method return; without one the header would be at fault,
    // not the body.
    Header header;
    header.type = MessageType::method_return;
    header.reply_serial = 1;
    header.signature = signature;
    return encode(Message(header, body, false), 2);
}

TEST(DbusMessage, WhatTheWriterWritesReadsBackTheSame) {
    Message call =
        method_call("org.example.Peer", "/org/example/Object", "org.example.Iface", "Do");
    // Each call appends its type to the message signature and its value to the body. A variant
    // adds just "v", since its inner type "ay" travels in the body in front of the value, while an
    // array adds "a" and the element type it is given.
    Writer(call)
        .string("h\u00e9llo")
        .path("/a/b")
        .boolean(true)
        .bytes({0, 1, 255})
        .container(Container::variant, "ay", [](Writer& value) { value.bytes({9}); })
        .container(Container::array, "{sv}",
                   [](Writer& dict) {
                       dict.container(Container::dict_entry, nullptr, [](Writer& entry) {
                           entry.string("key").container(Container::variant, "s",
                                                         [](Writer& v) { v.string("value"); });
                       });
                   })
        .container(Container::array, "(oayays)",
                   [](Writer& list) {
                       // Two elements exercise the padding between structs, which start on
                       // multiples of 8. Counted from its own start, an element has its path at 0,
                       // the byte arrays at 8 and 16 and the string at 24. It ends at 24 + 4 + 10
                       // + 1 = 39, so one zero byte precedes the second struct.
                       for (const unsigned char n : std::vector<unsigned char>{1, 2}) {
                           list.container(Container::structure, nullptr, [n](Writer& item) {
                               item.path("/s").bytes({n}).bytes({n, n}).string("text/plain");
                           });
                       }
                   })
        .container(Container::array, "s", [](Writer&) {});
    ASSERT_EQ(call.signature(), "sobayva{sv}a(oayays)as");

    const Message got = decode(encode(call, 42));
    EXPECT_EQ(got.type(), MessageType::method_call);
    EXPECT_EQ(got.header().serial, 42u);
    EXPECT_EQ(got.header().destination, "org.example.Peer");
    EXPECT_EQ(got.path(), "/org/example/Object");
    EXPECT_EQ(got.header().interface, "org.example.Iface");
    EXPECT_EQ(got.header().member, "Do");
    ASSERT_EQ(got.signature(), call.signature());
    EXPECT_EQ(got.body(), call.body());

    Reader arguments(got);
    EXPECT_EQ(arguments.string(), "h\u00e9llo");
    EXPECT_EQ(arguments.path(), "/a/b");
    EXPECT_TRUE(arguments.boolean());
    EXPECT_EQ(arguments.bytes(3), (std::vector<unsigned char>{0, 1, 255}));
    EXPECT_EQ(arguments.enter(Container::variant).bytes(1), std::vector<unsigned char>{9});
    Reader dict = arguments.enter(Container::array);
    Reader entry = dict.enter(Container::dict_entry);
    // Entering a container moves the outer reader past all of it at once, so dict is at its end
    // before anything has been read from entry.
    EXPECT_TRUE(dict.at_end());
    EXPECT_EQ(entry.string(), "key");
    EXPECT_EQ(entry.enter(Container::variant).string(), "value");
    Reader list = arguments.enter(Container::array);
    for (const unsigned char n : std::vector<unsigned char>{1, 2}) {
        Reader item = list.enter(Container::structure);
        EXPECT_EQ(item.path(), "/s");
        EXPECT_EQ(item.bytes(1), std::vector<unsigned char>{n});
        EXPECT_EQ(item.bytes(2), (std::vector<unsigned char>{n, n}));
        EXPECT_EQ(item.string(), "text/plain");
        EXPECT_TRUE(item.at_end());
    }
    EXPECT_TRUE(list.at_end());
    EXPECT_TRUE(arguments.enter(Container::array).at_end());
    EXPECT_TRUE(arguments.at_end());
}

TEST(DbusMessage, ReadsCheckTheTypeAndTheSizeAskedFor) {
    Message call = method_call("org.example.Peer", "/", "org.example.Iface", "Do");
    Writer(call).string("text").bytes({1, 2, 3});
    const Message got = decode(encode(call, 1));
    Reader arguments(got);
    // A read that throws must leave the reader where it was. There are two arguments and two
    // unguarded skips: had a refused read moved on, the second skip would find nothing left and
    // fail the test.
    EXPECT_THROW(arguments.path(), MalformedMessage) << "a string is not a path";
    EXPECT_THROW(arguments.enter(Container::array), MalformedMessage);
    arguments.skip();
    EXPECT_THROW(arguments.bytes(2), MalformedMessage) << "more bytes than asked for";
    arguments.skip();
    EXPECT_THROW(arguments.skip(), MalformedMessage) << "nothing left";
    EXPECT_THROW(got.expect_signature("s"), MalformedMessage);
}

TEST(DbusMessage, ABigEndianMessageReadsRight) {
    // Built by hand in the other byte order: a reply to serial 3 carrying "hi",
    // the bytes 1 2 3 and true.
    const Bytes body = Bytes{0, 0, 0, 2} + text("hi") + Bytes{0, 0} + Bytes{0, 0, 0, 3, 1, 2, 3} +
                       Bytes{0} + Bytes{0, 0, 0, 1};
    // Field 5, the reply serial, takes 8 bytes and so ends on a multiple of 8, where the next
    // field may start without padding. Field 8, the signature, takes 5 + 4 + 1 = 10.
    const Bytes fields =
        Bytes{5, 1, 'u', 0, 0, 0, 0, 3} + Bytes{8, 1, 'g', 0, 4} + text("sayb") + Bytes{0};
    // The 18 bytes of fields start at 16 and end at 34. The body must start on a multiple of 8, so
    // 40 - 16 - 18 = 6 zeros follow, which the fields length leaves out. The body takes 20 bytes:
    // 8 for "hi", 8 for the array, each with one byte of padding, and 4 for the boolean.
    const Bytes bytes = Bytes{'B', 2, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(body.size())} +
                        Bytes{0, 0, 0, 7} +
                        Bytes{0, 0, 0, static_cast<std::uint8_t>(fields.size())} + fields +
                        Bytes(40 - 16 - fields.size(), 0) + body;

    const Message got = decode(bytes);
    EXPECT_TRUE(got.big_endian());
    EXPECT_EQ(got.type(), MessageType::method_return);
    EXPECT_EQ(got.header().serial, 7u);
    EXPECT_EQ(got.header().reply_serial, 3u);
    ASSERT_EQ(got.signature(), "sayb");
    Reader arguments(got);
    EXPECT_EQ(arguments.string(), "hi");
    EXPECT_EQ(arguments.bytes(3), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_TRUE(arguments.boolean());
}

// A body that breaks one rule, beside the same body without the fault.
struct BodyCase {
    // Becomes part of the test's name, so it must be unique within its table and made of letters,
    // digits and underscores.
    const char* label;
    std::string signature;
    Bytes good;
    Bytes bad;
};

void PrintTo(const BodyCase& row, std::ostream* out) {
    *out << row.label;
}

class MalformedBody : public ::testing::TestWithParam<BodyCase> {};

// Reading the good body first shows that the signature and the header around it are accepted, so
// the refusal of the bad one comes from the fault in its row.
TEST_P(MalformedBody, IsRefusedWhereTheSameBodyWithoutTheFaultIsRead) {
    const BodyCase& row = GetParam();
    EXPECT_NO_THROW(decode(reply_with(row.signature, row.good)));
    EXPECT_THROW(decode(reply_with(row.signature, row.bad)), MalformedMessage);
}

const Bytes hi = Bytes{2, 0, 0, 0} + text("hi") + Bytes{0};
// Variants nested `count` deep around one byte.
Bytes nested_variants(std::size_t count) {
    // Each outer level is the signature "v" (length, character, nul), whose value is the next
    // variant. Variants need no alignment, so 64 levels take 63 * 3 + 4 = 193 bytes. count must be
    // at least 1, because count - 1 is unsigned and would wrap.
    return repeated({1, 'v', 0}, count - 1) + Bytes{1, 'y', 0, 7};
}
// A variant holding `count` arrays nested in each other, all empty.
Bytes nested_arrays(std::size_t count) {
    // For 32 arrays the signature takes 1 + 33 + 1 = 35 bytes, and one zero brings the outermost
    // array's length to offset 36. That length is 0, so no inner array appears in the body and the
    // depth shows in the signature alone.
    const Bytes signature =
        Bytes{static_cast<std::uint8_t>(count + 1)} + repeated({'a'}, count) + Bytes{'y', 0};
    // The outer remainder turns a padding of 4 into 0, as for 33 arrays, whose signature takes 36
    // bytes.
    const std::size_t padding = (4 - signature.size() % 4) % 4;
    return signature + Bytes(padding, 0) + Bytes{0, 0, 0, 0};
}
// A variant holding `count` structs nested in each other around one byte.
Bytes nested_structs(std::size_t count) {
    // Two brackets per struct and the "y" make 65 characters for 32 structs, or 67 bytes with
    // length and nul. Five zeros lead to offset 72, where all the structs start together, so no
    // padding comes between them.
    const Bytes signature = Bytes{static_cast<std::uint8_t>(2 * count + 1)} +
                            repeated({'('}, count) + Bytes{'y'} + repeated({')'}, count) + Bytes{0};
    const std::size_t padding = (8 - signature.size() % 8) % 8;
    return signature + Bytes(padding, 0) + Bytes{7};
}

// In "yu" three padding bytes lie between the byte at 0 and the number at 4. The length over the
// limit is 0x04000001, one more than the 64 MiB D-Bus allows an array. A length of 2 ends inside a
// 4-byte number. C3 28 lacks a continuation byte, C0 AF spells "/" in two bytes, and ED A0 80 is
// U+D800. The nesting rows sit on both sides of their limits: 64 variants, 32 arrays or 32 structs
// are read, one more is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedBody,
    ::testing::Values(
        BodyCase{"padding_not_zero", "yu", {1, 0, 0, 0, 5, 0, 0, 0}, {1, 0xFF, 0, 0, 5, 0, 0, 0}},
        BodyCase{"array_longer_than_body", "ay", {3, 0, 0, 0, 1, 2, 3}, {100, 0, 0, 0, 1, 2, 3}},
        BodyCase{"array_over_protocol_limit", "ay", {0, 0, 0, 0}, {1, 0, 0, 4}},
        BodyCase{
            "element_past_array_end", "au", {4, 0, 0, 0, 7, 0, 0, 0}, {2, 0, 0, 0, 7, 0, 0, 0}},
        BodyCase{"bad_utf8", "s", hi, Bytes{2, 0, 0, 0, 0xC3, 0x28, 0}},
        BodyCase{"overlong_utf8", "s", hi, Bytes{2, 0, 0, 0, 0xC0, 0xAF, 0}},
        BodyCase{"utf16_surrogate", "s", hi, Bytes{3, 0, 0, 0, 0xED, 0xA0, 0x80, 0}},
        BodyCase{"string_without_nul", "s", hi, Bytes{2, 0, 0, 0} + text("hi!")},
        BodyCase{"nul_inside_string", "s", hi, Bytes{3, 0, 0, 0, 'h', 0, 'i', 0}},
        BodyCase{"string_longer_than_body", "s", hi, Bytes{9, 0, 0, 0} + text("hi") + Bytes{0}},
        BodyCase{"bad_object_path", "o", Bytes{4, 0, 0, 0} + text("/a/b") + Bytes{0},
                 Bytes{5, 0, 0, 0} + text("/a//b") + Bytes{0}},
        BodyCase{"bad_signature", "g", {1, 's', 0}, {2, 'a', ')', 0}},
        BodyCase{"variant_of_two_types", "v", Bytes{1, 's', 0, 0} + hi,
                 Bytes{2, 's', 's', 0} + hi + Bytes{0} + hi},
        BodyCase{"boolean_not_0_or_1", "b", {1, 0, 0, 0}, {2, 0, 0, 0}},
        BodyCase{"variants_nested_too_deeply", "v", nested_variants(64), nested_variants(65)},
        BodyCase{"arrays_nested_too_deeply", "v", nested_arrays(32), nested_arrays(33)},
        BodyCase{"structs_nested_too_deeply", "v", nested_structs(32), nested_structs(33)},
        BodyCase{"bytes_after_the_last_argument", "y", {7}, {7, 0}}),
    [](const ::testing::TestParamInfo<BodyCase>& row) { return std::string(row.param.label); });

// A signal from a peer: the base the header cases break.
Bytes signal_bytes() {
    Header header;
    header.type = MessageType::signal;
    header.path = "/a";
    header.interface = "org.example.I";
    header.member = "M";
    header.sender = ":1.7";
    Message signal(header);
    Writer(signal).string("hi");
    return encode(signal, 5);
}

// Where the header field `code` of type `type` starts.
std::size_t field_at(const Bytes& bytes, std::uint8_t code, char type) {
    // A field starts with its code and the signature of its value: length 1, the type, a nul. The
    // search begins after the 16 fixed bytes. The field must be present, since a failed search
    // gives bytes.size(), which is no valid index.
    const Bytes start{code, 1, static_cast<std::uint8_t>(type), 0};
    const auto at = std::search(bytes.begin() + 16, bytes.end(), start.begin(), start.end());
    return static_cast<std::size_t>(at - bytes.begin());
}

struct HeaderCase {
    const char* label;
    std::function<void(Bytes&)> damage;
};

void PrintTo(const HeaderCase& row, std::ostream* out) {
    *out << row.label;
}

class MalformedHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(MalformedHeader, IsRefused) {
    Bytes bytes = signal_bytes();
    ASSERT_NO_THROW(decode(bytes));
    GetParam().damage(bytes);
    EXPECT_THROW(decode(bytes), MalformedMessage);
}

// Byte 0 is the byte order, 1 the message type, 3 the version, 4 the low byte of the body length
// (7 here), 8 to 11 the serial and 12 the low byte of the fields length. From the start of a text
// field, + 2 is its type, + 4 its length and + 8 its first character. So + 9 turns "/a" into "//",
// and + 8 turns "org.example.I" into "0rg.example.I".
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedHeader,
    ::testing::Values(
        HeaderCase{"truncated_header", [](Bytes& b) { b.resize(12); }},
        HeaderCase{"truncated_fields", [](Bytes& b) { b.resize(30); }},
        HeaderCase{"truncated_body", [](Bytes& b) { b.pop_back(); }},
        HeaderCase{"body_length_too_long", [](Bytes& b) { b[4] += 1; }},
        HeaderCase{"body_length_too_short", [](Bytes& b) { b[4] -= 1; }},
        HeaderCase{"fields_length_too_long", [](Bytes& b) { b[12] += 8; }},
        HeaderCase{"unknown_byte_order", [](Bytes& b) { b[0] = 'X'; }},
        HeaderCase{"protocol_version_2", [](Bytes& b) { b[3] = 2; }},
        HeaderCase{"message_type_0", [](Bytes& b) { b[1] = 0; }},
        HeaderCase{"serial_0", [](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 12, 0); }},
        HeaderCase{"field_code_0", [](Bytes& b) { b[field_at(b, 1, 'o')] = 0; }},
        HeaderCase{"path_field_of_type_string", [](Bytes& b) { b[field_at(b, 1, 'o') + 2] = 's'; }},
        HeaderCase{"path_that_is_not_one", [](Bytes& b) { b[field_at(b, 1, 'o') + 9] = '/'; }},
        HeaderCase{"interface_starting_with_a_digit",
                   [](Bytes& b) { b[field_at(b, 2, 's') + 8] = '0'; }},
        HeaderCase{"sender_that_is_no_bus_name",
                   [](Bytes& b) { b[field_at(b, 7, 's') + 9] = '\''; }},
        // An unknown field is skipped, so the signal then lacks its member.
        HeaderCase{"member_missing", [](Bytes& b) { b[field_at(b, 3, 's')] = 99; }},
        HeaderCase{"field_padding_not_zero", [](Bytes& b) { b[field_at(b, 2, 's') - 1] = 1; }}),
    [](const ::testing::TestParamInfo<HeaderCase>& row) { return std::string(row.param.label); });

TEST(DbusMessage, AMessageOverTheLimitIsRefusedFromItsFirstBytes) {
    // message_size gets the fixed-size beginning alone, so an oversized message can be refused
    // before the rest of it is read.
    Bytes fixed = signal_bytes();
    fixed.resize(fixed_header_bytes);
    EXPECT_NO_THROW(message_size(std::span<const std::uint8_t, fixed_header_bytes>(fixed)));
    Bytes big_body = fixed;
    // Byte 6 is the third of the little-endian length: 0x20 * 65536 = 2097152. D-Bus itself allows
    // 128 MiB, so the limit met here is a tighter one.
    big_body[6] = 0x20; // 2 MiB of body
    EXPECT_THROW(message_size(std::span<const std::uint8_t, fixed_header_bytes>(big_body)),
                 MalformedMessage);
    Bytes big_fields = fixed;
    big_fields[15] = 0x80; // 2 GiB of header fields
    EXPECT_THROW(message_size(std::span<const std::uint8_t, fixed_header_bytes>(big_fields)),
                 MalformedMessage);
}

struct WriteCase {
    const char* label;
    std::function<void(Writer&)> write;
};

void PrintTo(const WriteCase& row, std::ostream* out) {
    *out << row.label;
}

class RefusedWrite : public ::testing::TestWithParam<WriteCase> {};

// Bad values from the caller raise std::invalid_argument, not the MalformedMessage used for
// received bytes. The string written first gives the message contents that a failed write must
// preserve, and body is a copy taken before that write.
TEST_P(RefusedWrite, ThrowsAndAddsNothing) {
    Message call = method_call("org.example.Peer", "/", "org.example.Iface", "Do");
    Writer writer(call);
    writer.string("before");
    const Bytes body = call.body();
    EXPECT_THROW(GetParam().write(writer), std::invalid_argument);
    EXPECT_EQ(call.signature(), "s");
    EXPECT_EQ(call.body(), body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedWrite,
    ::testing::Values(
        WriteCase{"string_with_nul", [](Writer& w) { w.string(std::string("a\0b", 3)); }},
        WriteCase{"string_not_utf8", [](Writer& w) { w.string("\xC3\x28"); }},
        WriteCase{"path_not_a_path", [](Writer& w) { w.path("a/b"); }},
        WriteCase{"bad_string_inside_a_container",
                  [](Writer& w) {
                      // "fine" is accepted before "\xFF" fails, so the array and its first element
                      // have to be taken out again.
                      w.container(Container::array, "s",
                                  [](Writer& list) { list.string("fine").string("\xFF"); });
                  }},
        WriteCase{"array_element_of_another_type",
                  [](Writer& w) {
                      w.container(Container::array, "s", [](Writer& list) { list.boolean(true); });
                  }},
        WriteCase{"variant_value_of_another_type",
                  [](Writer& w) {
                      w.container(Container::variant, "s", [](Writer& v) { v.path("/"); });
                  }},
        WriteCase{"dict_entry_with_three_fields",
                  [](Writer& w) {
                      w.container(Container::array, "{ss}", [](Writer& dict) {
                          dict.container(Container::dict_entry, nullptr, [](Writer& entry) {
                              entry.string("a").string("b").string("c");
                          });
                      });
                  }}),
    [](const ::testing::TestParamInfo<WriteCase>& row) { return std::string(row.param.label); });

TEST(DbusMessage, MethodCallRefusesAPathThatIsNotOne) {
    // Apart from the root "/" itself, an object path may not end in a slash.
    EXPECT_THROW(method_call("org.example.Peer", "/a/", "org.example.Iface", "Do"),
                 std::invalid_argument);
    EXPECT_THROW(method_call("org.example.Peer", "", "org.example.Iface", "Do"),
                 std::invalid_argument);
}

} // namespace
} // namespace kestrune::platform::dbus
