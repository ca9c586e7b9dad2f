// The D-Bus connection against peers that misbehave: a scripted bus of the
// test's own on a Unix socket (it closes, stalls or sends garbage at each
// step), and a real dbus-daemon that refuses our authentication, drops a
// connection whose message breaks its limit, or goes away mid-call.
#include "helper_process.hpp"
#include "platform/dbus/dbus_connection.hpp"
#include "platform/dbus/dbus_wire.hpp"
#include "temp_dir.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kestrune::platform::dbus {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Drives Connection through handshake, calls and signal waits, and checks whether it returns a
// reply, throws a CallError with the right name or gives no connection at all. A ScriptedBus runs
// a script over a Peer on its own thread, while a RealBus starts a daemon. Either one offers an
// address, which SessionAddress puts into the environment before Connection::session is called.
// Tests declare bus, address and connection in that order, so the connection closes first and a
// script waiting for that can end before the bus joins its thread.
constexpr const char* guid = "0123456789abcdef0123456789abcdef";

// Points the session bus address at `address` for one test.
class SessionAddress {
  public:
    explicit SessionAddress(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            // Copied into a string at once, because the setenv below may invalidate the pointer
            // that getenv returned.
            saved_ = old;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionAddress() {
        // Unset and empty are different states of the variable, so one that was not set before is
        // removed again and not left empty.
        if (saved_) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
    // A copy would restore the environment a second time, perhaps in the middle of another test.
    SessionAddress(const SessionAddress&) = delete;
    SessionAddress& operator=(const SessionAddress&) = delete;

  private:
    std::optional<std::string> saved_;
};

// The bus's end of one client's connection. Every read gives up after a few
// seconds, so a test that goes wrong fails instead of hanging.
class Peer {
  public:
    // Takes ownership of the descriptor, which the destructor closes. A script that simply returns
    // therefore hangs up on the client.
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // One byte; nothing at the end of the stream or after the wait.
    std::optional<std::uint8_t> byte() {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0) {
            return std::nullopt;
        }
        std::uint8_t value = 0;
        // recv gives 0 at the end of the stream and -1 on an error. Both end the read just as a
        // timeout does, so callers cannot tell them apart.
        if (::recv(fd_, &value, 1, 0) != 1) {
            return std::nullopt;
        }
        return value;
    }

    // Reads up to CR LF and returns the line without it. Going byte by byte leaves whatever
    // follows in the socket, so the first binary message after BEGIN is still there for message().
    // If the stream ends early, the partial text comes back and the caller's comparison fails.
    std::string line() {
        std::string text;
        // The size check comes first because size() - 2 would wrap around for a text shorter than
        // two characters.
        while (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) {
            const auto next = byte();
            if (!next) {
                return text;
            }
            text += static_cast<char>(*next);
        }
        return text.substr(0, text.size() - 2);
    }

    // The client may already have closed its end. MSG_NOSIGNAL turns that into an ignored error,
    // where a SIGPIPE would by default kill the whole test process.
    void write(std::string_view text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    void write(const Bytes& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Reads one message in two steps: the fixed header, from which message_size works out the
    // total, then the rest up to that size. A stream that ends on the way gives an empty Message.
    Message message() {
        Bytes bytes;
        while (bytes.size() < fixed_header_bytes) {
            const auto next = byte();
            if (!next) {
                return {};
            }
            bytes.push_back(*next);
        }
        // The span has a fixed extent, so the count of 16 passed here must equal
        // fixed_header_bytes.
        const std::size_t size =
            message_size(std::span<const std::uint8_t, fixed_header_bytes>(bytes.data(), 16));
        while (bytes.size() < size) {
            const auto next = byte();
            if (!next) {
                return {};
            }
            bytes.push_back(*next);
        }
        return decode(bytes);
    }

    // The handshake and the greeting as a bus takes them; the greeting's serial.
    std::uint32_t greet() {
        // The client opens with a single zero byte before its first text line. The checks are
        // EXPECTs because GoogleTest's ASSERT macros only work in functions that return void.
        EXPECT_EQ(byte(), std::optional<std::uint8_t>(0));
        EXPECT_EQ(line().rfind("AUTH EXTERNAL ", 0), 0u);
        write("OK " + std::string(guid) + "\r\n");
        EXPECT_EQ(line(), "BEGIN");
        // Hello is read but not answered here. A script that wants to answer it, or refuse it,
        // uses the returned serial.
        const Message hello = message();
        EXPECT_EQ(hello.header().member, "Hello");
        return hello.header().serial;
    }

    // The serial is raised before use, so the bus's first message goes out as 1001. This is the
    // message's own number; the call it answers is named by reply_serial.
    void send(Message message) { write(encode(message, ++serial_)); }

    // Waits until the client closes its end.
    void wait_for_close() {
        // Throws away what the client still sends. It also ends after five seconds without a byte,
        // so the bus's thread can be joined even if the client never closes.
        while (byte()) {
        }
    }

  private:
    int fd_;
    std::uint32_t serial_ = 1000;
};

// Builds a reply without arguments. Only reply_serial ties it to a call, so scripts can answer out
// of order or name a serial that nobody used. Arguments are added afterwards with a Writer.
Message reply_to(std::uint32_t serial, MessageType type = MessageType::method_return,
                 const std::string& error_name = "") {
    Header header;
    header.type = type;
    header.reply_serial = serial;
    header.error_name = error_name;
    header.sender = ":1.0";
    return Message(header);
}

// A bus of the test's own that runs `script` for the one client that connects.
class ScriptedBus {
  public:
    // Binds and listens before the constructor returns. A client can then connect at once, since
    // the kernel queues the connection until the thread accepts it.
    explicit ScriptedBus(std::function<void(Peer&)> script)
        : socket_path_(dir_ / "bus"), address_("unix:path=" + socket_path_.string()) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        const std::string path = socket_path_.string();
        // string::copy writes no terminator. The structure starts zeroed and the last byte is left
        // alone, so the path stays null-terminated.
        path.copy(name.sun_path, sizeof(name.sun_path) - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&name), sizeof(name)), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        // The thread uses this object through `this`, so the object can be neither copied nor
        // destroyed before the thread has ended.
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd entry{listener_, POLLIN, 0};
            // A client that never connects ends the thread after ten seconds, and the destructor's
            // join does not hang.
            if (::poll(&entry, 1, 10000) <= 0) {
                return;
            }
            Peer peer(::accept(listener_, nullptr, nullptr));
            script(peer);
        });
    }
    ~ScriptedBus() {
        // Joined before the listener is closed, as the thread may still be polling or accepting on
        // that descriptor.
        thread_.join();
        ::close(listener_);
    }
    ScriptedBus(const ScriptedBus&) = delete;
    ScriptedBus& operator=(const ScriptedBus&) = delete;

    const std::string& address() const { return address_; }

  private:
    // Must stay the first member: socket_path_ and address_ are built from it in declaration
    // order, and it is destroyed last, after the socket in it is no longer used.
    testing::TempDir dir_;
    fs::path socket_path_;
    std::string address_;
    int listener_ = -1;
    std::thread thread_;
};

struct AuthCase {
    const char* label;
    std::function<void(Peer&)> script;
};

void PrintTo(const AuthCase& row, std::ostream* out) {
    *out << row.label;
}

class RefusedHandshake : public ::testing::TestWithParam<AuthCase> {};

// Every failed handshake has to end in a null pointer and not an exception. The 500 ms limit is
// what ends the case where the bus stays silent.
TEST_P(RefusedHandshake, GivesNoConnection) {
    const ScriptedBus bus(GetParam().script);
    const SessionAddress session(bus.address());
    EXPECT_EQ(Connection::session(500ms), nullptr);
}

// After the client's request for EXTERNAL, the bus answers `answer`.
std::function<void(Peer&)> answers(std::string answer) {
    return [answer = std::move(answer)](Peer& peer) {
        (void)peer.byte();
        (void)peer.line();
        peer.write(answer);
        // Keeping the connection open makes the client judge the answer itself. Closing here would
        // let every row pass merely because the stream ended.
        peer.wait_for_close();
    };
}

// Some rows differ from a good answer in one point only: guid_not_hex has the right length of 32,
// and more_after_ok has a valid OK line followed by a stray byte before the client has sent BEGIN.
// The 2000 bytes of line_without_end never contain CR LF, so the client must not wait for one
// forever.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedHandshake,
    ::testing::Values(AuthCase{"closes_at_once", [](Peer&) {}},
                      AuthCase{"closes_after_the_request",
                               [](Peer& peer) {
                                   (void)peer.byte();
                                   (void)peer.line();
                               }},
                      AuthCase{"rejects_external", answers("REJECTED ANONYMOUS\r\n")},
                      AuthCase{"answers_an_error", answers("ERROR\r\n")},
                      AuthCase{"answers_nonsense", answers("HELLO THERE\r\n")},
                      AuthCase{"guid_not_hex", answers("OK " + std::string(32, 'z') + "\r\n")},
                      AuthCase{"line_without_end", answers(std::string(2000, 'O'))},
                      AuthCase{"more_after_ok", answers("OK " + std::string(guid) + "\r\nl")},
                      AuthCase{"never_answers", answers("")}),
    [](const ::testing::TestParamInfo<AuthCase>& row) { return std::string(row.param.label); });

// One way for the bus to treat a call, run after a normal handshake, and how the call must then
// end.
struct CallCase {
    const char* label;
    // Gets the greeting's serial and the call, and answers as it will.
    std::function<void(Peer&, std::uint32_t hello, const Message& call)> answer;
    const char* error; // the CallError's name; null when the call succeeds
};

void PrintTo(const CallCase& row, std::ostream* out) {
    *out << row.label;
}

class CallOnScriptedBus : public ::testing::TestWithParam<CallCase> {};

TEST_P(CallOnScriptedBus, EndsAsTheBusDecides) {
    const CallCase& row = GetParam();
    const ScriptedBus bus([&row](Peer& peer) {
        const std::uint32_t hello = peer.greet();
        const Message call = peer.message();
        row.answer(peer, hello, call);
    });
    const SessionAddress session(bus.address());
    // Succeeds in every row although no script has answered Hello yet, so the outcome under test
    // shows up in the call and not here.
    auto connection = Connection::session(2s);
    ASSERT_NE(connection, nullptr);
    const Message request = method_call("org.example.Peer", "/", "org.example.Iface", "Do");
    if (row.error == nullptr) {
        const Message reply = connection->call(request, 2s);
        EXPECT_EQ(reply.type(), MessageType::method_return);
        return;
    }
    try {
        // The short limit ends the never_replies row. It lies well below the peer's five seconds,
        // so the client gives up first.
        connection->call(request, 300ms);
        ADD_FAILURE() << "the call succeeded";
    } catch (const CallError& error) {
        EXPECT_EQ(error.name(), row.error) << error.what();
    }
    // The connection stays failed rather than read on in the middle of a message.
    if (std::string(row.error) == error_disconnected) {
        EXPECT_THROW(connection->call(request, 300ms), CallError);
    }
}

void just_reply(Peer& peer, std::uint32_t, const Message& call) {
    peer.send(reply_to(call.header().serial));
    peer.wait_for_close();
}

// Sends `bytes` in place of the reply.
std::function<void(Peer&, std::uint32_t, const Message&)> sends(Bytes bytes) {
    // The bytes move into the closure, which keeps them until the bus's thread sends them. The
    // connection then stays open, so a client that fails has done so because of the bytes.
    return [bytes = std::move(bytes)](Peer& peer, std::uint32_t, const Message&) {
        peer.write(bytes);
        peer.wait_for_close();
    };
}

// A reply with a string argument that is not UTF-8.
Bytes reply_with_bad_text(std::uint32_t serial) {
    // The body is a string of length 2, low byte first, then C3 28 and the terminating zero. C3
    // opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so only the text is
    // wrong and the framing is intact.
    Header header = reply_to(serial).header();
    header.signature = "s";
    return encode(Message(header, {2, 0, 0, 0, 0xC3, 0x28, 0}, false), 7);
}

// A header whose lengths promise 200 MiB of body.
Bytes oversized_header() {
    Bytes bytes = encode(reply_to(2), 7);
    // Bytes 4 to 7 hold the body length, low byte first. Setting the top one makes it at least
    // 0x0C000000, or 201,326,592 bytes, which is over the 128 MiB that D-Bus allows for a message.
    bytes[7] = 0x0C;
    return bytes;
}

// The rows tell a dead connection from a mere timeout. After the oversized header no body follows,
// so a client that waited for it would end with error_no_reply; error_disconnected shows that the
// length alone was refused. The 32 bytes of garbage are more than a whole fixed header, enough for
// the client to reject them without waiting for more.
INSTANTIATE_TEST_SUITE_P(
    Table, CallOnScriptedBus,
    ::testing::Values(
        CallCase{"replies", just_reply, nullptr},
        CallCase{"replies_after_other_messages",
                 [](Peer& peer, std::uint32_t hello, const Message& call) {
                     peer.send(reply_to(hello));
                     // Neither the answer to the greeting nor one to a serial that was never sent
                     // may be taken for the call's reply. Both are skipped and the wait goes on.
                     peer.send(reply_to(call.header().serial + 50));
                     just_reply(peer, hello, call);
                 },
                 nullptr},
        CallCase{"closes_mid_call", [](Peer&, std::uint32_t, const Message&) {},
                 error_disconnected},
        CallCase{"never_replies",
                 [](Peer& peer, std::uint32_t, const Message&) { peer.wait_for_close(); },
                 error_no_reply},
        CallCase{"sends_garbage", sends(Bytes(32, 'G')), error_disconnected},
        CallCase{"sends_a_header_over_the_limit", sends(oversized_header()), error_disconnected},
        CallCase{"sends_a_reply_that_is_not_utf8", sends(reply_with_bad_text(2)),
                 error_disconnected},
        CallCase{"refuses_the_greeting",
                 [](Peer& peer, std::uint32_t hello, const Message&) {
                     // The error names the greeting's serial and not the call's, yet the call must
                     // fail with it. A refused Hello thus surfaces in the first call, after
                     // session() has already returned a connection.
                     peer.send(reply_to(hello, MessageType::error,
                                        "org.freedesktop.DBus.Error.AccessDenied"));
                     peer.wait_for_close();
                 },
                 "org.freedesktop.DBus.Error.AccessDenied"}),
    [](const ::testing::TestParamInfo<CallCase>& row) { return std::string(row.param.label); });

TEST(ScriptedBus, AnErrorReplyCarriesItsText) {
    const ScriptedBus bus([](Peer& peer) {
        peer.greet();
        const Message call = peer.message();
        Message error =
            reply_to(call.header().serial, MessageType::error, "org.example.Error.Nope");
        // The text has to be written before send, which encodes the message. The client joins the
        // error's name and this first string argument with a colon to form what().
        Writer(error).string("not today");
        peer.send(std::move(error));
        peer.wait_for_close();
    });
    const SessionAddress session(bus.address());
    auto connection = Connection::session(2s);
    ASSERT_NE(connection, nullptr);
    try {
        connection->call(method_call("org.example.Peer", "/", "org.example.Iface", "Do"), 2s);
        ADD_FAILURE() << "the call succeeded";
    } catch (const CallError& error) {
        EXPECT_EQ(std::string(error.what()), "org.example.Error.Nope: not today");
    }
}

// Builds a signal with the sender already filled in, as the script stands in for the bus. Sender
// and path are what the wait is meant to filter on; the boolean only gives it a body.
Message prompt_signal(const std::string& sender, const std::string& path) {
    Header header;
    header.type = MessageType::signal;
    header.sender = sender;
    header.path = path;
    header.interface = "org.example.Prompt";
    header.member = "Completed";
    Message signal(header);
    Writer(signal).boolean(false);
    return signal;
}

TEST(ScriptedBus, ASignalThatCameBeforeTheReplyIsDeliveredAndOnlyFromItsSender) {
    const ScriptedBus bus([](Peer& peer) {
        peer.greet();
        const Message call = peer.message();
        // Both signals go out ahead of the reply, so the client meets them while it is still
        // waiting inside call and has to set them aside. This first one matches in interface and
        // member but not in path or sender.
        peer.send(prompt_signal(":1.9", "/other"));
        peer.send(prompt_signal(":1.5", "/p"));
        peer.send(reply_to(call.header().serial));
        // Then one from another sender, which the second wait must not take.
        (void)peer.message();
        peer.send(prompt_signal(":1.6", "/p"));
        // Counts on the client numbering its calls one after the other, so the second call's
        // serial is the first one's plus one.
        peer.send(reply_to(call.header().serial + 1));
        peer.wait_for_close();
    });
    const SessionAddress session(bus.address());
    auto connection = Connection::session(2s);
    ASSERT_NE(connection, nullptr);
    const Message request = method_call("org.example.Peer", "/", "org.example.Iface", "Do");
    connection->call(request, 2s);
    const Message first = connection->await_signal("org.example.Prompt", "Completed", "/p", ":1.5",
                                                   std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.sender(), ":1.5");
    EXPECT_EQ(first.path(), "/p");

    connection->call(request, 2s);
    // The wait runs out and returns an empty message, which tests as false. The signal from :1.5
    // was handed out by the first wait and must not appear again.
    EXPECT_FALSE(connection->await_signal("org.example.Prompt", "Completed", "/p", ":1.5",
                                          std::chrono::steady_clock::now() + 300ms));
}

// Two calls on their way at once, answered in the other order: each reply
// reaches its own call, and an error answers only the call it names.
TEST(ScriptedBus, CallsSentTogetherEachGetTheirOwnReply) {
    // Reads both calls before answering either, which guarantees that they are outstanding at the
    // same time.
    const ScriptedBus bus([](Peer& peer) {
        peer.greet();
        const Message first = peer.message();
        const Message second = peer.message();
        Message late = reply_to(first.header().serial);
        Writer(late).string("first");
        peer.send(reply_to(second.header().serial, MessageType::error, "org.example.Error.No"));
        peer.send(std::move(late));
        peer.wait_for_close();
    });
    const SessionAddress session(bus.address());
    auto connection = Connection::session(2s);
    ASSERT_NE(connection, nullptr);
    const Message request = method_call("org.example.Peer", "/", "org.example.Iface", "Do");
    const std::uint32_t first = connection->send_call(request, 2s);
    const std::uint32_t second = connection->send_call(request, 2s);
    // While waiting for the first reply the client receives the second call's error. It must keep
    // that error for the reply_to below and not throw it here.
    EXPECT_EQ(Reader(connection->reply_to(first, 2s)).string(), "first");
    try {
        connection->reply_to(second, 2s);
        ADD_FAILURE() << "the second call succeeded";
    } catch (const CallError& error) {
        EXPECT_EQ(error.name(), "org.example.Error.No");
    }
}

// A private dbus-daemon on a socket in a folder of the test's, with `extra`
// in its configuration.
class RealBus {
  public:
    // Writes the configuration, starts the daemon and returns once its socket exists. `extra` goes
    // in last, inside the busconfig element, so it can add a limit or an auth rule.
    explicit RealBus(const std::string& extra = "") {
        const fs::path socket = dir_ / "bus";
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the daemon is started to read it.
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket.string()
            << "</listen>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
            << extra << "</busconfig>\n";
        address_ = "unix:path=" + socket.string();
        daemon_.emplace(
            std::vector<std::string>{"--nofork", "--config-file=" + (dir_ / "bus.conf").string()},
            testing::HelperEnv{dir_.path(), "", std::nullopt, {}, false}, "/usr/bin/dbus-daemon");
        // Waits up to 200 * 25 ms = 5 s for the socket. Without this, a test could try to connect
        // before the daemon listens.
        for (int i = 0; i < 200 && !fs::exists(socket); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        EXPECT_TRUE(fs::exists(socket)) << daemon_->err();
    }
    ~RealBus() {
        // The daemon is stopped and waited for before the members go, so it no longer runs when
        // its folder is destroyed.
        daemon_->kill(SIGTERM);
        (void)daemon_->wait();
    }
    RealBus(const RealBus&) = delete;
    RealBus& operator=(const RealBus&) = delete;

    const std::string& address() const { return address_; }
    const fs::path& home() const { return dir_.path(); }
    void kill() const { daemon_->kill(SIGKILL); }

  private:
    testing::TempDir dir_;
    std::string address_;
    std::optional<testing::HelperProcess> daemon_;
};

// Addresses the bus itself, so the daemon answers and no second client is needed.
Message bus_call(const char* member) {
    return method_call(bus_name, bus_path, bus_interface, member);
}

// Asks the daemon whether anyone holds the name. The signature is checked before the boolean is
// read, and a failed call leaves as a CallError.
bool name_has_owner(Connection& connection, const std::string& name) {
    Message request = bus_call("NameHasOwner");
    Writer(request).string(name);
    const Message reply = connection.call(request, 5s);
    reply.expect_signature("b");
    return Reader(reply).boolean();
}

TEST(RealBus, CallsGetTheirRepliesAndErrorsTheirNames) {
    const RealBus bus;
    const SessionAddress session(bus.address());
    auto connection = Connection::session(5s);
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(name_has_owner(*connection, bus_name));
    EXPECT_FALSE(name_has_owner(*connection, "org.example.Nobody"));

    Message request = bus_call("GetNameOwner");
    Writer(request).string("org.example.Nobody");
    try {
        connection->call(request, 5s);
        ADD_FAILURE() << "a name without an owner has one";
    } catch (const CallError& error) {
        EXPECT_EQ(error.name(), "org.freedesktop.DBus.Error.NameHasNoOwner");
        EXPECT_NE(std::string(error.what()).find("org.example.Nobody"), std::string::npos)
            << error.what();
    }
}

TEST(RealBus, ASubscribedSignalArrivesFromItsSenderAndNoOther) {
    const RealBus bus;
    const SessionAddress session(bus.address());
    auto connection = Connection::session(5s);
    ASSERT_NE(connection, nullptr);
    Message match = bus_call("AddMatch");
    Writer(match).string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'");
    // Waiting for the reply makes sure the rule is in force before the second client connects. A
    // bus passes broadcast signals only to connections that asked for them, so the announcement
    // would otherwise be missed.
    connection->call(match, 5s);

    // Another client's greeting makes the bus announce its new name.
    auto other = Connection::session(5s);
    ASSERT_NE(other, nullptr);
    const Message changed =
        connection->await_signal(bus_interface, "NameOwnerChanged", bus_path, bus_name,
                                 std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(changed);
    // The three strings are the name, its old owner and its new owner.
    EXPECT_EQ(changed.signature(), "sss");
    // Its leaving is announced too, but the wait asks for another sender.
    other.reset();
    EXPECT_FALSE(connection->await_signal(bus_interface, "NameOwnerChanged", bus_path,
                                          "org.example.Other",
                                          std::chrono::steady_clock::now() + 500ms));
}

TEST(RealBus, AMessageOverTheBusLimitEndsTheConnection) {
    const RealBus bus("<limit name=\"max_message_size\">8192</limit>");
    const SessionAddress session(bus.address());
    auto connection = Connection::session(5s);
    ASSERT_NE(connection, nullptr);
    // A small call first shows that the connection works under this limit, so the failure below
    // comes from the size: 16,384 characters against 8192 bytes.
    ASSERT_TRUE(name_has_owner(*connection, bus_name));
    Message request = bus_call("NameHasOwner");
    Writer(request).string(std::string(16 * 1024, 'x'));
    try {
        connection->call(request, 5s);
        ADD_FAILURE() << "the bus took a message over its limit";
    } catch (const CallError& error) {
        EXPECT_EQ(error.name(), error_disconnected) << error.what();
    }
}

TEST(RealBus, ABusThatGoesAwayMidCallFailsTheCall) {
    const RealBus bus;
    const SessionAddress session(bus.address());
    testing::HelperProcess hole({"black-hole", "--session", "--name=org.example.Hole"},
                                testing::HelperEnv{bus.home(), "", std::nullopt, {}, true},
                                "/usr/bin/dbus-test-tool");
    auto connection = Connection::session(5s);
    ASSERT_NE(connection, nullptr);
    // The helper claims its name some time after it starts. A call sent earlier would be refused
    // by the bus at once and not left hanging, so this polls for up to 100 * 50 ms = 5 s.
    for (int i = 0; i < 100 && !name_has_owner(*connection, "org.example.Hole"); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(name_has_owner(*connection, "org.example.Hole")) << hole.err();

    // The delay gives the main thread time to send its call and start waiting. The thread holds
    // the bus by reference and must be joined before the bus is destroyed.
    std::thread killer([&bus] {
        std::this_thread::sleep_for(300ms);
        bus.kill();
    });
    try {
        // The limit of 30 s is far beyond the 300 ms after which the bus dies, so a client that
        // missed the loss would end with a different error, much later.
        connection->call(method_call("org.example.Hole", "/", "org.example.Iface", "Wait"), 30s);
        ADD_FAILURE() << "a black hole answered";
    } catch (const CallError& error) {
        // Not the time limit: the lost bus ends the wait.
        EXPECT_EQ(error.name(), error_disconnected) << error.what();
    }
    // Needed before the end of the test, since destroying a thread that is still joinable
    // terminates the program.
    killer.join();
    hole.kill(SIGTERM);
}

TEST(RealBus, ABusThatRefusesOurAuthenticationGivesNoConnection) {
    // The daemon now offers ANONYMOUS alone, while the client asks for EXTERNAL, so the two share
    // no mechanism.
    const RealBus bus("<auth>ANONYMOUS</auth>");
    const SessionAddress session(bus.address());
    EXPECT_EQ(Connection::session(5s), nullptr);
}

} // namespace
} // namespace kestrune::platform::dbus
