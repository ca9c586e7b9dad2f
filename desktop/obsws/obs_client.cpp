#include "obsws/obs_client.hpp"

#include "kestrune/errors.hpp"
#include "kestrune/platform/random.hpp"
#include "obsws/auth.hpp"

#include <algorithm>
#include <chrono>

namespace kestrune::obsws {
namespace {

enum Op : int {
    hello = 0,
    identify = 1,
    identified = 2,
    event = 5,
    request = 6,
    request_response = 7
};

// Trimming the end removes the space left by an empty comment: "GetStats" without code or comment
// gives "GetStats failed (no code)".
std::string failure_text(const std::string& type, const std::optional<int>& code,
                         const std::string& comment) {
    std::string text = type + " failed (" +
                       (code ? std::to_string(*code) : std::string("no code")) + ") " + comment;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// A random (version 4) UUID as 32 lower-case hex digits, without dashes.
std::string new_request_id() {
    std::string id = platform::random_hex(16);
    id[12] = '4';
    // The variant digit of a UUID must be 8, 9, a or b. The character's code picks one: '7' is 55,
    // 55 % 4 is 3, which gives 'b'.
    id[16] = "89ab"[id[16] % 4];
    return id;
}

std::chrono::milliseconds deadline_of(const std::string& request_type) {
    return request_type == "SaveReplayBuffer" ? OBSClient::save_deadline
                                              : OBSClient::request_deadline;
}

// A missing or non-integer "op" gives -1, which matches no value of Op.
int op_of(const json& message) {
    const auto it = message.find("op");
    return it != message.end() && it->is_number_integer() ? it->get<int>() : -1;
}

// The result refers into `message` or to the static empty object, so it may be used only while
// `message` lives.
const json& payload_of(const json& message) {
    static const json empty = json::object();
    const auto it = message.find("d");
    return it != message.end() && it->is_object() ? *it : empty;
}

bool has_value(const json& d, const char* key) {
    const auto it = d.find(key);
    return it != d.end() && !it->is_null() && !(it->is_string() && it->empty()) &&
           !(it->is_structured() && it->empty());
}

} // namespace

// The base class is initialised before the members, so failure_text still sees both strings before
// they are moved from.
OBSError::OBSError(std::string request_type, std::optional<int> code, std::string comment)
    : std::runtime_error(failure_text(request_type, code, comment)),
      request_type_(std::move(request_type)), code_(code), comment_(std::move(comment)) {}

OBSClient::OBSClient(std::string host, int port, std::string password,
                     std::chrono::milliseconds timeout, ConnectionFactory factory,
                     std::chrono::milliseconds longest_request)
    : url_("ws://" + host + ":" + std::to_string(port)), password_(std::move(password)),
      timeout_(timeout), factory_(std::move(factory)), longest_request_(longest_request) {
    if (!factory_) {
        factory_ = connect_websocket;
    }
}

OBSClient::~OBSClient() {
    close();
}

// Text that is not JSON comes back as a discarded value, not as an exception, so callers must
// check the kind before using it.
json OBSClient::receive_json(std::chrono::milliseconds timeout) {
    return parse_or_discarded(socket_->receive_text(timeout));
}

// Expects the caller to hold mutex_, except that it takes no lock itself: connect() already holds
// it and could not call close() here without locking twice.
void OBSClient::drop() noexcept {
    if (socket_) {
        socket_->close();
        socket_.reset();
    }
}

OBSClient& OBSClient::connect() {
    std::lock_guard lock(mutex_);
    drop();
    socket_ = factory_(url_, timeout_);

    const json hello_message = receive_json(timeout_);
    if (!hello_message.is_object() || op_of(hello_message) != hello) {
        drop();
        throw std::runtime_error("not an obs-websocket v5 server");
    }
    const json& hello_data = payload_of(hello_message);
    server_version_ = text_or(hello_data, "obsWebSocketVersion");

    json identify_data = {{"rpcVersion", 1}, {"eventSubscriptions", output_events}};
    if (has_value(hello_data, "authentication")) {
        if (password_.empty()) {
            drop();
            throw AuthError("OBS websocket needs a password");
        }
        const json& challenge = hello_data["authentication"];
        identify_data["authentication"] =
            auth_string(password_, text_or(challenge, "salt"), text_or(challenge, "challenge"));
    }
    socket_->send_text(dump_line(json{{"op", identify}, {"d", identify_data}}));

    json answer;
    try {
        answer = receive_json(timeout_);
        if (answer.is_discarded()) {
            throw std::runtime_error("the answer was not JSON");
        }
    } catch (const std::exception& error) {
        drop();
        throw AuthError(std::string("OBS rejected the password (") + error.what() + ")");
    }
    if (op_of(answer) != identified) {
        drop();
        throw AuthError("OBS rejected the password");
    }
    return *this;
}

json OBSClient::call(const std::string& request_type, const json& request_data) {
    std::lock_guard lock(mutex_);
    if (!socket_) {
        throw TransportError(TransportKind::closed, "not connected to OBS at " + url_);
    }
    try {
        return exchange(request_type, request_data);
    } catch (const TransportError&) {
        // A socket that failed is of no use to the next request, and one
        // whose answer came too late may still deliver it: either way it goes.
        drop();
        throw;
    }
}

void OBSClient::note_event(const json& event_data) {
    if (text_or(event_data, "eventType") != "StreamStateChanged") {
        return;
    }
    const json state = member_or_null(event_data, "eventData");
    if (text_or(state, "outputState") == "OBS_WEBSOCKET_OUTPUT_STOPPED") {
        stream_stopped_ = true;
    }
}

json OBSClient::exchange(const std::string& request_type, const json& request_data) {
    const std::chrono::milliseconds limit = std::min(deadline_of(request_type), longest_request_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto past_deadline = [&] {
        return TimeoutError(request_type + " got no answer from " + url_ + " within " +
                            std::to_string(limit.count()) + " ms");
    };
    const std::string id = new_request_id();
    const json data = request_data.is_null() ? json::object() : request_data;
    socket_->send_text(dump_line(
        json{{"op", request},
             {"d", {{"requestType", request_type}, {"requestId", id}, {"requestData", data}}}}));

    for (;;) {
        // Each message waits at most the time-out, and all of them together
        // the request's deadline: OBS sending events forever ends here too.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            throw past_deadline();
        }
        const auto wait = std::min(timeout_, left);
        json message;
        try {
            message = receive_json(wait);
        } catch (const TimeoutError&) {
            // The wait the deadline cut short says so in its own words.
            if (wait < timeout_) {
                throw past_deadline();
            }
            throw;
        }
        if (!message.is_object()) {
            continue;
        }
        if (op_of(message) == event) {
            note_event(payload_of(message));
            continue;
        }
        if (op_of(message) != request_response) {
            continue;
        }
        const json& d = payload_of(message);
        if (text_or(d, "requestId") != id) {
            continue;
        }
        const auto status_it = d.find("requestStatus");
        const json status =
            status_it != d.end() && status_it->is_object() ? *status_it : json::object();
        const auto result = status.find("result");
        if (result == status.end() || !result->is_boolean() || !result->get<bool>()) {
            const auto code = status.find("code");
            std::optional<int> code_value;
            if (code != status.end() && code->is_number_integer()) {
                code_value = code->get<int>();
            }
            throw OBSError(request_type, code_value, text_or(status, "comment"));
        }
        const auto response = d.find("responseData");
        if (response == d.end() || response->is_null()) {
            return json::object();
        }
        return *response;
    }
}

void OBSClient::close() noexcept {
    std::lock_guard lock(mutex_);
    drop();
}

bool OBSClient::connected() const {
    std::lock_guard lock(mutex_);
    return socket_ != nullptr;
}

} // namespace kestrune::obsws
