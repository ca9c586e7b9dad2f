// Every endpoint of the service the executables use, each behind a named
// method of the client, and the one generic JSON request they share.
#include "kestrune/client.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/platform/files.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

namespace kestrune {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view ACCOUNT = "/api/addon/me";
constexpr std::string_view CLIPS = "/api/addon/clips"; // POST a clip; GET clips/<id> its status
constexpr std::string_view PREVIEW = "/api/preview.png";
constexpr std::string_view CHAT_COMMAND = "/api/addon/chat-command";
constexpr std::string_view TRIGGERS = "/api/addon/triggers";
constexpr std::string_view DEVICE_START = "/api/device/start";
constexpr std::string_view DEVICE_POLL = "/api/device/poll";
constexpr std::string_view LATEST_RELEASE = "/api/desktop/latest";

// The chat settings and the trigger poll run while the dock waits on them.
constexpr int CHAT_TIMEOUT_S = 20;
constexpr int TRIGGERS_TIMEOUT_S = 10;

json decode_error_body(const std::string& text) {
    json body = parse_or_discarded(text);
    return body.is_discarded() || body.is_null() ? json::object() : body;
}

} // namespace

json Kestrune::_req(const std::string& method, const std::string& path,
                    const std::optional<json>& body, const http::Headers& extra, bool auth,
                    int timeout) const {
    http::Request request;
    request.method = method;
    request.url = api_ + path;
    request.timeout = std::chrono::seconds(timeout);
    // JSON requests are small: the time-out also bounds the whole reply, so a
    // service that drips bytes cannot hold a run (and the module) for ever.
    request.deadline = std::chrono::seconds(timeout);
    request.headers.emplace_back("User-Agent", user_agent());
    for (const auto& [name, value] : extra) {
        bool replaced = false;
        for (auto& header : request.headers) {
            if (header.first == name) {
                header.second = value;
                replaced = true;
            }
        }
        if (!replaced) {
            request.headers.emplace_back(name, value);
        }
    }
    if (auth) {
        authorize(request);
    }
    if (body && body->is_object()) {
        request.body = dump_line(*body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    const http::Response response = http::send(request);
    if (response.status >= 400) {
        throw ApiError(response.status, decode_error_body(response.body));
    }
    if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) {
        return json::object();
    }
    json decoded = parse_or_discarded(response.body);
    if (decoded.is_discarded()) {
        throw DecodeError("the service sent a reply that is not JSON (HTTP " +
                          std::to_string(response.status) + ")");
    }
    return decoded;
}

json Kestrune::me() const {
    return _req("GET", std::string(ACCOUNT));
}

json Kestrune::upload(const fs::path& file, double duration, std::optional<int> keep_last,
                      const Prefs& prefs, const std::string& idempotency_key) const {
    std::variant<json, ApiError> sent =
        _try_upload(file, duration, keep_last, prefs, {}, idempotency_key);
    if (auto* refused = std::get_if<ApiError>(&sent)) {
        throw std::move(*refused);
    }
    return std::get<json>(std::move(sent));
}

std::variant<json, ApiError> Kestrune::_try_upload(const fs::path& file, double duration,
                                                   std::optional<int> keep_last, const Prefs& prefs,
                                                   std::function<void()> on_sent,
                                                   const std::string& idempotency_key) const {
    std::vector<std::pair<std::string, std::string>> query;
    // The object must outlive the loop: items() of a temporary dangles.
    const json chosen = prefs.to_json();
    for (const auto& [key, value] : chosen.items()) {
        query.emplace_back(key, value.get<std::string>());
    }
    if (!source_.empty()) {
        query.emplace_back("source", source_);
    }
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.1f", duration);

    http::Request request;
    request.method = "POST";
    request.url = api_ + std::string(CLIPS) + "?" + http::form_encode(query);
    request.timeout = std::chrono::seconds(300);
    request.deadline = UPLOAD_DEADLINE_FLOOR;
    request.min_rate = TRANSFER_MIN_RATE;
    request.ceiling = UPLOAD_DEADLINE_CEILING;
    request.follow_redirects = false;
    // The Content-Length is left to the HTTP layer: the size of the file as
    // it opens it, so the header and the body agree.
    request.body_file = file;
    if (upload_kbps_) {
        const std::uint64_t rate = *upload_kbps_ * 1000 / 8;
        request.max_send_rate = rate;
        // The capped clip takes size / rate to send: the ceiling leaves it that
        // and a quarter more, so a slow cap does not end the upload halfway.
        std::error_code unsized;
        const std::uintmax_t bytes = fs::file_size(file, unsized);
        if (!unsized) {
            const auto paced = std::chrono::seconds(bytes * 5 / 4 / rate);
            request.ceiling = std::max<std::chrono::seconds>(UPLOAD_DEADLINE_CEILING,
                                                             UPLOAD_DEADLINE_FLOOR + paced);
        }
    }
    request.headers = {
        {"Authorization", ""},        {"Content-Type", "video/mp4"}, {"Content-Length", ""},
        {"X-Clip-Duration", seconds}, {"User-Agent", user_agent()},
    };
    if (keep_last && *keep_last != 0) {
        request.headers.emplace_back("X-Clip-Keep-Last", std::to_string(*keep_last));
    }
    // The same key on every try of one clip: a service that stored an upload
    // whose reply was lost answers the next try with that clip instead of
    // counting it again.
    if (!idempotency_key.empty()) {
        request.headers.emplace_back("Idempotency-Key", idempotency_key);
    }
    request.on_sent = std::move(on_sent);
    // Whole percents only: a report for every chunk would flood the reader.
    auto last_percent = std::make_shared<int>(-1);
    request.on_upload_progress = [this, last_percent](std::uint64_t sent, std::uint64_t total) {
        const int percent = static_cast<int>(std::min<std::uint64_t>(sent, total) * 100 / total);
        if (percent != *last_percent) {
            *last_percent = percent;
            progress("uploading", percent);
        }
    };
    authorize(request);
    const http::Response response = http::send(request);
    if (response.status != 201) {
        return ApiError(response.status, decode_error_body(response.body));
    }
    json reply = parse_or_discarded(response.body);
    if (!reply.is_object() || member_or_null(reply, "clip_id").is_null()) {
        // The service took the clip but did not say under which id.
        throw UnconfirmedUpload("the upload reply has no \"clip_id\"");
    }
    return reply;
}

fs::path Kestrune::preview(const std::string& layout, const std::string& style,
                           const std::string& font, const std::string& caption_position,
                           const fs::path& destination) const {
    std::vector<std::pair<std::string, std::string>> query;
    const std::pair<const char*, const std::string*> fields[] = {
        {"layout", &layout}, {"style", &style}, {"font", &font}, {"pos", &caption_position}};
    for (const auto& [key, value] : fields) {
        if (!value->empty()) {
            query.emplace_back(key, *value);
        }
    }
    constexpr std::size_t max_image = 2097152;
    // Thrown by the sink to stop reading once the image has its full length.
    struct Enough {};
    std::string image;
    bool is_image = false;
    http::Request request;
    request.url = api_ + std::string(PREVIEW) + "?" + http::form_encode(query);
    request.timeout = std::chrono::seconds(10);
    request.deadline = PREVIEW_DEADLINE;
    request.headers = {{"User-Agent", "kestrune-addon"}};
    int status = 0;
    http::Sink sink;
    sink.on_head = [&](const http::Response& head) {
        status = head.status;
        if (head.status >= 400) {
            return;
        }
        is_image = head.header("Content-Type").value_or("").rfind("image/", 0) == 0;
    };
    sink.on_data = [&](std::string_view chunk) {
        // Nothing but an image is kept: anything else is not worth reading on.
        if (!is_image) {
            throw Enough{};
        }
        image.append(chunk.substr(0, max_image - image.size()));
        if (image.size() >= max_image) {
            throw Enough{};
        }
    };
    try {
        status = http::send(request, sink).status;
    } catch (const Enough&) {
    }
    if (status >= 400) {
        throw ApiError(status, json::object());
    }
    if (!is_image) {
        throw DecodeError("not an image");
    }
    platform::write_file_atomic(destination, image, false);
    return destination;
}

json Kestrune::clip_status(const std::string& clip_id) const {
    return _req("GET", std::string(CLIPS) + "/" + http::encode_path_segment(clip_id));
}

json Kestrune::chat_command(const std::optional<json>& settings) const {
    return _req(settings ? "POST" : "GET", std::string(CHAT_COMMAND), settings, {}, true,
                CHAT_TIMEOUT_S);
}

json Kestrune::triggers() const {
    return _req("GET", std::string(TRIGGERS), std::nullopt, {}, true, TRIGGERS_TIMEOUT_S);
}

json Kestrune::latest_release(const std::string& user_agent, int timeout) const {
    return _req("GET", std::string(LATEST_RELEASE), std::nullopt, {{"User-Agent", user_agent}},
                /*auth=*/false, timeout);
}

json Kestrune::link_start(const std::string& name) const {
    return _req("POST", std::string(DEVICE_START), json{{"name", name}}, {}, false);
}

json Kestrune::_poll_device(const json& device_code) const {
    return _req("POST", std::string(DEVICE_POLL), json{{"device_code", device_code}}, {}, false,
                60);
}

} // namespace kestrune
