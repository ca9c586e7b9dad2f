// The D-Bus message reader on arbitrary bytes: it refuses them with
// MalformedMessage or gives a message whose every argument then reads without
// a fault, and which, written out again, reads back the same.
#include "platform/dbus/dbus_message.hpp"
#include "platform/dbus/dbus_wire.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

using namespace kestrune::platform::dbus;

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Reads everything `reader` holds, entering every container.
void read_all(Reader reader) {
    while (!reader.at_end()) {
        switch (reader.peek()) {
        case 's':
            (void)reader.string();
            break;
        case 'o':
            (void)reader.path();
            break;
        case 'b':
            (void)reader.boolean();
            break;
        case 'a':
            read_all(reader.enter(Container::array));
            break;
        case 'v':
            read_all(reader.enter(Container::variant));
            break;
        case '(':
            read_all(reader.enter(Container::structure));
            break;
        case '{':
            read_all(reader.enter(Container::dict_entry));
            break;
        default:
            reader.skip();
        }
    }
}

bool same_header(const Header& a, const Header& b) {
    return a.type == b.type && a.flags == b.flags && a.reply_serial == b.reply_serial &&
           a.path == b.path && a.interface == b.interface && a.member == b.member &&
           a.error_name == b.error_name && a.destination == b.destination && a.sender == b.sender &&
           a.signature == b.signature;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Message message;
    try {
        message = decode({data, size});
    } catch (const MalformedMessage&) {
        return 0;
    }
    try {
        read_all(Reader(message));
    } catch (const std::exception&) {
        broken("a message that decoded does not read");
    }
    if (message.big_endian() || static_cast<int>(message.type()) > 4) {
        return 0; // only messages of ours are written
    }
    const auto bytes = encode(message, message.header().serial);
    const Message again = decode(bytes);
    if (!same_header(message.header(), again.header()) || message.body() != again.body()) {
        broken("a message written out again reads back different");
    }
    if (encode(again, again.header().serial) != bytes) {
        broken("a second writing differs from the first");
    }
    return 0;
}
