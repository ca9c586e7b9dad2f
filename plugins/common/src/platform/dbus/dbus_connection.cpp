/*
 * Talks to the session bus over one socket: session connects, authenticates and sends the
 * greeting, then requests go out under numbered serials and replies are matched to them by reply
 * serial. Bytes gather in incoming_ until receive can cut off a whole message. While one reply is
 * awaited, replies to other pending calls and signals go to replies_ and signals_, which reply_to
 * and await_signal search before they read the socket. The first failure is kept in broken_ and
 * thrown again by later sends and receives. The queues have no lock, so one thread at a time may
 * use a connection.
 */
#include "platform/dbus/dbus_connection.hpp"

#include "kestrune/platform/folders.hpp"
#include "platform/dbus/dbus_address.hpp"
#include "platform/dbus/dbus_auth.hpp"
#include "platform/dbus/dbus_wire.hpp"

#include <algorithm>
#include <span>
#include <string_view>

namespace kestrune::platform::dbus {
namespace {

// Signals kept while a call waits: the prompt's Completed among the bus's
// own (NameAcquired); more than this are not for a call of ours.
constexpr std::size_t max_set_aside = 64;

// An error reply's text, its first argument when that is a string.
std::string error_text(const Message& reply) {
    if (reply.signature().empty() || reply.signature().front() != 's') {
        return "";
    }
    // The text only decorates an error that is being reported, so a malformed body gives an empty
    // text and does not replace that error.
    try {
        return Reader(reply).string();
    } catch (const MalformedMessage&) {
        return "";
    }
}

} // namespace

std::optional<std::string> Connection::session_address() {
    auto address = env("DBUS_SESSION_BUS_ADDRESS");
    // The search covers the whole value, which may list several addresses:
    // "unix:path=/a;autolaunch:" is turned down although its first entry could be used.
    if (!address || address->find("autolaunch:") != std::string::npos) {
        return std::nullopt;
    }
    return address;
}

std::unique_ptr<Connection> Connection::session(std::chrono::milliseconds limit) {
    const auto address = session_address();
    if (!address) {
        return nullptr;
    }
    const auto target = socket_address(*address);
    if (!target) {
        return nullptr;
    }
    // One deadline covers connecting, authenticating and sending the greeting, so a slow step
    // leaves less time for the next.
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    Socket socket = Socket::connect(*target, deadline);
    if (!socket || !authenticate(socket, deadline)) {
        return nullptr;
    }
    auto connection = std::make_unique<Connection>(std::move(socket));
    // The bus's greeting goes out without waiting for its reply: the bus
    // handles messages in order, so the first call goes out right behind it
    // and one round trip is saved. Its reply is dropped with other messages;
    // an error in its place fails the call that waits.
    try {
        const Message hello = method_call(bus_name, bus_path, bus_interface, "Hello");
        // Kept so that reply_to can tell an error reply to the greeting from replies to calls.
        connection->hello_serial_ = connection->next_serial();
        // auth_begin travels as the prefix, in the same buffer as the greeting and ahead of it,
        // because messages may only follow the end of the authentication exchange.
        connection->send(hello, connection->hello_serial_, deadline, auth_begin);
    } catch (const std::exception&) {
        return nullptr;
    }
    return connection;
}

std::uint32_t Connection::next_serial() {
    // Zero is not a valid D-Bus serial, so after 4294967295 the count goes on with 1. On a
    // connection made by session the greeting takes 1 and the first call 2.
    if (++serial_ == 0) {
        serial_ = 1;
    }
    return serial_;
}

void Connection::fail(const std::string& name, const std::string& why) {
    broken_.emplace(name, why);
    throw *broken_;
}

// Puts prefix and encoded message into one buffer for a single send. Any outcome but done breaks
// the connection for good.
void Connection::send(const Message& message, std::uint32_t serial, Deadline deadline,
                      std::string_view prefix) {
    if (broken_) {
        throw *broken_;
    }
    std::vector<std::uint8_t> bytes(prefix.begin(), prefix.end());
    const std::vector<std::uint8_t> encoded = encode(message, serial);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    switch (socket_.send(bytes, deadline)) {
    case Io::done:
        return;
    case Io::timed_out:
        // Part of a message may have gone out: nothing more can follow it.
        fail(error_no_reply, "the bus took nothing more in time");
    case Io::closed:
        fail(error_disconnected, "the bus closed the connection");
    }
}

std::optional<Message> Connection::receive(Deadline deadline) {
    if (broken_) {
        throw *broken_;
    }
    for (;;) {
        // The fixed part of the header is enough to work out the size of the whole message. A
        // single read may bring several messages, so the buffer is tried before the socket, and
        // what follows the first message stays for the next call.
        if (incoming_.size() >= fixed_header_bytes) {
            try {
                const std::size_t size = message_size(
                    std::span<const std::uint8_t>(incoming_).first<fixed_header_bytes>());
                if (incoming_.size() >= size) {
                    Message message = decode(std::span<const std::uint8_t>(incoming_).first(size));
                    incoming_.erase(incoming_.begin(),
                                    incoming_.begin() + static_cast<std::ptrdiff_t>(size));
                    return message;
                }
            } catch (const MalformedMessage& error) {
                // Once the bytes make no sense the start of the next message cannot be found, so
                // the connection is given up.
                fail(error_disconnected, error.what());
            }
        }
        switch (socket_.receive(incoming_, deadline)) {
        case Io::done:
            continue;
        case Io::timed_out:
            // Running out of time does not break the connection: the part of a message already in
            // incoming_ stays there and a later call completes it.
            return std::nullopt;
        case Io::closed:
            fail(error_disconnected, "the bus closed the connection");
        }
    }
}

void Connection::set_aside(Message message) {
    // With 64 signals held, the 65th pushes out the oldest.
    if (signals_.size() >= max_set_aside) {
        signals_.pop_front();
    }
    signals_.push_back(std::move(message));
}

Message Connection::call(const Message& request, std::chrono::milliseconds timeout) {
    return reply_to(send_call(request, timeout), timeout);
}

std::uint32_t Connection::send_call(const Message& request, std::chrono::milliseconds timeout) {
    const std::uint32_t serial = next_serial();
    send(request, serial, std::chrono::steady_clock::now() + timeout);
    // Noted only once the send has succeeded, so a failed send leaves no number behind that nobody
    // will ask for.
    awaited_.push_back(serial);
    return serial;
}

// Looks among the kept replies first, then reads until the right one arrives. With calls 2 and 3
// under way, reply_to(3) may meet the reply to 2; it keeps it, and a later reply_to(2) returns it
// without touching the socket.
Message Connection::reply_to(std::uint32_t call, std::chrono::milliseconds timeout) {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    struct Taken {
        std::vector<std::uint32_t>& awaited;
        std::uint32_t call;
        // Runs on return and on throw alike. After a time-out the number is no longer awaited, so
        // a late reply is dropped and does not pile up in replies_.
        ~Taken() { std::erase(awaited, call); } // answered, failed or given up on
    } taken{awaited_, call};
    const auto answer = [&](Message message) {
        if (message.header().type == MessageType::error) {
            throw CallError(message.header().error_name, error_text(message));
        }
        return message;
    };
    for (auto kept = replies_.begin(); kept != replies_.end(); ++kept) {
        if (kept->header().reply_serial == call) {
            Message message = std::move(*kept);
            replies_.erase(kept);
            return answer(std::move(message));
        }
    }
    for (;;) {
        std::optional<Message> message = receive(deadline);
        if (!message) {
            throw CallError(error_no_reply,
                            "no reply within " + std::to_string(timeout.count()) + " ms");
        }
        const Header& header = message->header();
        const bool is_reply =
            header.type == MessageType::method_return || header.type == MessageType::error;
        if (is_reply && header.reply_serial == call) {
            return answer(std::move(*message));
        }
        // An error in answer to the greeting means the bus will serve no call at all, so it breaks
        // the connection and not just this call.
        if (header.reply_serial == hello_serial_ && header.type == MessageType::error) {
            fail(header.error_name, "the bus refused the connection: " + error_text(*message));
        }
        // A reply without a reply serial equals no awaited number and is dropped, as is the bus's
        // normal answer to the greeting.
        if (is_reply && header.reply_serial != 0 &&
            std::find(awaited_.begin(), awaited_.end(), header.reply_serial) != awaited_.end()) {
            replies_.push_back(std::move(*message)); // at most one per call sent
        } else if (header.type == MessageType::signal) {
            set_aside(std::move(*message));
        }
    }
}

Message Connection::await_signal(const char* interface, const char* member, const std::string& path,
                                 const std::string& sender,
                                 std::chrono::steady_clock::time_point deadline) {
    const auto wanted = [&](const Message& message) {
        const Header& header = message.header();
        // The empty sender is ruled out separately, or an empty `sender` argument would match a
        // signal that names no sender.
        return header.type == MessageType::signal && header.interface == interface &&
               header.member == member && header.path == path && !header.sender.empty() &&
               header.sender == sender;
    };
    // Uses up the kept signals from the oldest on: those ahead of the match are discarded, those
    // behind it stay for the next wait.
    while (!signals_.empty()) {
        Message message = std::move(signals_.front());
        signals_.pop_front();
        if (wanted(message)) {
            return message;
        }
    }
    // Replies read here are not put into replies_, so take the replies to pending calls with
    // reply_to before waiting for a signal.
    for (;;) {
        std::optional<Message> message;
        try {
            message = receive(deadline);
        } catch (const CallError&) {
            // The reason is not lost: broken_ still holds it, and the next call throws it.
            return {};
        }
        if (!message) {
            return {};
        }
        if (wanted(*message)) {
            return std::move(*message);
        }
    }
}

} // namespace kestrune::platform::dbus
