// Meld Studio's commands over its Qt WebChannel: init (type 3) lists the
// published objects, invokeMethod (type 6) calls one, and every request is
// answered by a response (type 10) carrying the request's id.
#include "kestrune/meld/channel.hpp"

#include "kestrune/errors.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrune::meld {

namespace {

constexpr int type_init = 3;
constexpr int type_invoke = 6;
constexpr int type_response = 10;

constexpr const char* object_name = "meld";
constexpr const char* record_command = "meld.recordClip";

// Checks the presence and type of each field before comparing, so a signal without an id, or a
// text where a number belongs, gives false and does not throw.
bool is_response_to(const json& message, long long id) {
    if (!message.is_object()) {
        return false;
    }
    const auto type = message.find("type");
    const auto got = message.find("id");
    return type != message.end() && type->is_number_integer() && *type == type_response &&
           got != message.end() && got->is_number_integer() && got->get<long long>() == id;
}

// Infinity and NaN are dealt with first, since converting them to int is undefined: plus infinity
// gives 90, minus infinity and NaN give 0. Finite values lose their fraction, then are clamped:
// 45.9 gives 45, 200 gives 90, -3 gives 0.
int whole_clip_seconds(double seconds) {
    if (!std::isfinite(seconds)) {
        return seconds > 0 ? MELD_MAX_CLIP : 0;
    }
    return static_cast<int>(std::clamp(std::trunc(seconds), 0.0, double{MELD_MAX_CLIP}));
}

} // namespace

// The pair ["play(int)", 7] is stored as "play" with reference 7, the pair ["stop", 4] as "stop"
// with reference "stop". Malformed pairs are skipped, and anything but an array gives an empty
// table.
MethodTable method_table(const json& methods) {
    MethodTable table;
    if (!methods.is_array()) {
        return table;
    }
    for (const auto& pair : methods) {
        if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string()) {
            continue;
        }
        const auto& name = pair[0].get_ref<const std::string&>();
        std::string base = name.substr(0, name.find('('));
        if (table.contains(base)) {
            continue;
        }
        // A full signature names one overload exactly, so it goes by index.
        const bool signature = !name.empty() && name.back() == ')';
        table.emplace(std::move(base), signature ? pair[1] : json(name));
    }
    return table;
}

MeldChannel::MeldChannel(std::string url, Connector connector)
    : url_(std::move(url)), connector_(std::move(connector)) {
    if (!connector_) {
        connector_ = [](const std::string& target) {
            return connect_websocket(target, MELD_TIMEOUT);
        };
    }
}

MeldChannel::~MeldChannel() {
    close();
}

MeldChannel& MeldChannel::connect() {
    socket_ = connector_(url_);
    const json reply = exchange(json{{"type", type_init}});
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_object() || !data->contains(object_name) ||
        !(*data)[object_name].is_object()) {
        close();
        throw MeldError("Meld WebChannel has no 'meld' object (is the WebSocket Server enabled?)");
    }
    const json& meld = (*data)[object_name];
    // A "meld" object without "methods" still connects, with an empty table; the MeldError then
    // comes from the first invoke().
    methods_ = method_table(meld.value("methods", json::array()));
    return *this;
}

json MeldChannel::invoke(const std::string& name, json args) {
    const auto method = methods_.find(name);
    if (method == methods_.end()) {
        throw MeldError("Meld API has no method " + name);
    }
    return exchange(json{{"type", type_invoke},
                         {"object", object_name},
                         {"method", method->second},
                         {"args", std::move(args)}});
}

json MeldChannel::record_clip(double seconds) {
    const int whole = whole_clip_seconds(seconds);
    if (methods_.contains("sendCommandWithArgs")) {
        // The method takes two arguments, the command and the list of its own arguments, hence the
        // nested array: ["meld.recordClip", [60]].
        return invoke("sendCommandWithArgs", json::array({record_command, json::array({whole})}));
    }
    return invoke("sendCommand", json::array({record_command}));
}

void MeldChannel::close() noexcept {
    if (socket_) {
        socket_->close();
        // An empty pointer marks the channel as unconnected: exchange() then throws, and another
        // close(), such as the destructor's, does nothing.
        socket_.reset();
    }
}

json MeldChannel::exchange(json message) {
    if (!socket_) {
        throw TransportError(TransportKind::closed, "the channel to " + url_ + " is not connected");
    }
    // Ids only go up, also across a second connect(), so an answer to an earlier request cannot
    // pass for this one's.
    const long long id = next_id_++;
    message["id"] = id;
    socket_->send_text(message.dump());
    // Signals and property updates may come in between; only our answer counts.
    for (;;) {
        // MELD_TIMEOUT applies to each receive, so every skipped message starts a fresh wait. A
        // timeout or a lost connection leaves the loop as an exception.
        json received = parse_or_discarded(socket_->receive_text(MELD_TIMEOUT));
        if (is_response_to(received, id)) {
            return received;
        }
    }
}

} // namespace kestrune::meld
