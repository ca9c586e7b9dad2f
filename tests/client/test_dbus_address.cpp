// Which Unix socket a D-Bus address names, if any.
#include "platform/dbus/dbus_address.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>

namespace kestrune::platform::dbus {
namespace {

// Runs socket_address over a table of addresses and compares the socket it finds, or its absence,
// with the expected one. Each AddressCase row becomes one BusAddress test, named after its label.
// A row without an expected socket means that no entry of the address can be used.
struct AddressCase {
    const char* label;
    std::string address;
    std::optional<SocketAddress> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label where it would
// otherwise dump the row's bytes.
void PrintTo(const AddressCase& row, std::ostream* out) {
    *out << row.label;
}

class BusAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(BusAddress, NamesTheFirstUsableUnixSocket) {
    const AddressCase& row = GetParam();
    const auto found = socket_address(row.address);
    // Has to be an ASSERT: once both sides agree, a found socket means that row.expected holds a
    // value too, so the dereferences below are valid.
    ASSERT_EQ(found.has_value(), row.expected.has_value()) << row.address;
    if (found) {
        EXPECT_EQ(found->name, row.expected->name);
        EXPECT_EQ(found->abstract, row.expected->abstract);
    }
}

// 5 + 120 = 125 characters, more than the 108 bytes of sun_path on Linux.
const std::string too_long = "/tmp/" + std::string(120, 'x');

// Semicolons separate entries, and an entry that cannot be used is passed over for the next one:
// after tcp, a listening-only dir or the broken escape %zz, the later unix entry still wins.
// Escapes are decoded in either case of hex digit, so %2c becomes a comma and %3B a semicolon
// inside the path without splitting the address.
INSTANTIATE_TEST_SUITE_P(
    Table, BusAddress,
    ::testing::Values(
        AddressCase{"path", "unix:path=/run/user/1000/bus",
                    SocketAddress{"/run/user/1000/bus", false}},
        AddressCase{"abstract_with_guid", "unix:abstract=/tmp/dbus-Ab12,guid=0123456789abcdef",
                    SocketAddress{"/tmp/dbus-Ab12", true}},
        AddressCase{"guid_first", "unix:guid=0123,path=/tmp/bus", SocketAddress{"/tmp/bus", false}},
        AddressCase{"escapes", "unix:path=/tmp/a%20b%2cc%3B", SocketAddress{"/tmp/a b,c;", false}},
        AddressCase{"tcp_then_unix", "tcp:host=localhost,port=1234;unix:path=/tmp/bus",
                    SocketAddress{"/tmp/bus", false}},
        AddressCase{"listening_only_then_path", "unix:dir=/tmp;unix:path=/tmp/bus",
                    SocketAddress{"/tmp/bus", false}},
        AddressCase{"bad_escape_then_path", "unix:path=/tmp/%zz;unix:abstract=bus",
                    SocketAddress{"bus", true}},
        AddressCase{"tcp_only", "tcp:host=localhost,port=1234", std::nullopt},
        AddressCase{"nonce_tcp", "nonce-tcp:host=localhost,port=1,noncefile=/tmp/n", std::nullopt},
        AddressCase{"unix_dir_only", "unix:tmpdir=/tmp", std::nullopt},
        AddressCase{"path_and_abstract", "unix:path=/tmp/a,abstract=b", std::nullopt},
        AddressCase{"empty_path", "unix:path=", std::nullopt},
        AddressCase{"cut_escape", "unix:path=/tmp/%4", std::nullopt},
        AddressCase{"escaped_nul", "unix:path=/tmp/a%00b", std::nullopt},
        AddressCase{"key_without_value", "unix:path", std::nullopt},
        AddressCase{"too_long_for_a_socket", "unix:path=" + too_long, std::nullopt},
        AddressCase{"empty", "", std::nullopt},
        AddressCase{"no_method", "path=/tmp/bus", std::nullopt}),
    [](const ::testing::TestParamInfo<AddressCase>& row) { return std::string(row.param.label); });

} // namespace
} // namespace kestrune::platform::dbus
