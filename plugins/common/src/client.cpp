#include "kestrune/client.hpp"

#include "kestrune/errors.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/folders.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "kestrune/version.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

namespace kestrune {
namespace fs = std::filesystem;

const std::string& default_api() {
    static const std::string api = platform::env("KESTRUNE_API").value_or("https://kestrune.com");
    return api;
}

json Prefs::to_json() const {
    json object = json::object();
    const std::pair<const char*, const std::string*> fields[] = {
        {"layout", &layout},
        {"style", &style},
        {"font", &font},
        {"caption_position", &caption_position}};
    for (const auto& [key, value] : fields) {
        if (!value->empty()) {
            object[key] = *value;
        }
    }
    return object;
}

Prefs Prefs::from_json(const json& object) {
    Prefs prefs;
    if (!object.is_object()) {
        return prefs;
    }
    prefs.layout = text_or(object, "layout");
    prefs.style = text_or(object, "style");
    prefs.font = text_or(object, "font");
    prefs.caption_position = text_or(object, "caption_position");
    return prefs;
}

namespace {

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

json decode_error_body(const std::string& text) {
    json body = parse_or_discarded(text);
    return body.is_discarded() || body.is_null() ? json::object() : body;
}

} // namespace

Kestrune::Kestrune() : Kestrune(Options{}) {}

struct Kestrune::TokenAhead {
    std::mutex mutex;
    std::optional<std::shared_future<std::string>> token;
};

Kestrune::Kestrune(Options options)
    : api_(strip_trailing_slashes(options.api.value_or(default_api()))),
      store_(options.store ? std::move(*options.store) : TokenStore()),
      root_(options.root.value_or(platform::home_dir() / "Videos")), log_(std::move(options.log)),
      source_(std::move(options.source)), ahead_(std::make_shared<TokenAhead>()) {
    if (!log_) {
        log_ = [](const std::string& line) { std::cout << line << std::endl; };
    }
    set_time({}, {});
}

void Kestrune::log(const std::string& line) const {
    log_(line);
}

void Kestrune::progress(const std::string& stage, std::optional<int> percent) const {
    if (progress_) {
        progress_(stage, percent);
    }
}

void Kestrune::set_time(SleepFn sleep, ClockFn clock) {
    sleep_ = sleep ? std::move(sleep) : [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    clock_ = clock ? std::move(clock) : [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
}

std::string Kestrune::user_agent() const {
    return std::string("kestrune-addon/") + VERSION + " (" + source_ + ")";
}

std::string Kestrune::absolute(const std::string& url) const {
    return !url.empty() && url.front() == '/' ? api_ + url : url;
}

namespace {

std::string bearer_of(const std::optional<DeviceRecord>& record) {
    if (!record) {
        throw ApiError(401, json{{"error", "not linked"}, {"relink", true}});
    }
    // load() only gives records whose token is a valid header value.
    return "Bearer " + text_or(*record, "device_token");
}

} // namespace

std::string Kestrune::bearer() const {
    return bearer_of(store_.load());
}

void Kestrune::read_token_ahead() const {
    bool asks_keyring = false;
    (void)store_.load_at_hand(asks_keyring);
    const std::lock_guard lock(ahead_->mutex);
    if (!asks_keyring || ahead_->token) {
        return;
    }
    try {
        // A copy of the store (copies share its cache): the read may outlive this client.
        ahead_->token = std::async(std::launch::async, [store = store_] {
                            return bearer_of(store.load());
                        }).share();
    } catch (const std::system_error&) {
        // No thread to spare: the first request reads it.
    }
}

void Kestrune::authorize(http::Request& request) const {
    auto slot = std::find_if(request.headers.begin(), request.headers.end(),
                             [](const auto& header) { return header.first == "Authorization"; });
    if (slot == request.headers.end()) {
        slot = request.headers.emplace(slot, "Authorization", "");
    }
    bool asks_keyring = false;
    const std::optional<DeviceRecord> record = store_.load_at_hand(asks_keyring);
    if (asks_keyring) {
        // The token is read on another thread while the request connects:
        // the one read_token_ahead began, taken once (a failed read is not
        // kept for later requests), or a new one.
        std::optional<std::shared_future<std::string>> ahead;
        {
            const std::lock_guard lock(ahead_->mutex);
            ahead.swap(ahead_->token);
        }
        try {
            request.late_header = http::Request::LateHeader{
                "Authorization", ahead ? std::move(*ahead) : std::async(std::launch::async, [this] {
                                                                 return bearer();
                                                             }).share()};
            return;
        } catch (const std::system_error&) {
            // No thread to spare: read it here.
            slot->second = bearer();
            return;
        }
    }
    slot->second = bearer_of(record);
}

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
    return _req("GET", "/api/addon/me");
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
    request.url = api_ + "/api/addon/clips?" + http::form_encode(query);
    request.timeout = std::chrono::seconds(300);
    request.deadline = UPLOAD_DEADLINE_FLOOR;
    request.min_rate = TRANSFER_MIN_RATE;
    request.ceiling = UPLOAD_DEADLINE_CEILING;
    request.follow_redirects = false;
    // The Content-Length is left to the HTTP layer: the size of the file as
    // it opens it, so the header and the body agree.
    request.body_file = file;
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
    request.url = api_ + "/api/preview.png?" + http::form_encode(query);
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

OutputDirs Kestrune::dirs() const {
    const fs::path base = root_ / "Kestrune";
    OutputDirs out{base / "raw", base / "formatted", base / "pending"};
    for (const fs::path* dir : {&out.raw, &out.formatted, &out.pending}) {
        fs::create_directories(*dir);
    }
    return out;
}

fs::path Kestrune::pending_path() const {
    return root_ / "Kestrune" / "pending";
}

fs::path Kestrune::pending_dir() const {
    fs::path pending = pending_path();
    fs::create_directories(pending);
    return pending;
}

fs::path Kestrune::meta_dir() const {
    const fs::path base = root_ / "Kestrune";
    const fs::path meta = base / ".kestrune";
    fs::create_directories(meta);
    try {
        platform::hide_folder(meta);
    } catch (const std::exception&) {
        // Hiding is cosmetic; a failure never stops the caller.
    }
    std::error_code error;
    const fs::path formatted = base / "formatted";
    if (fs::is_directory(formatted, error)) {
        for (const auto& entry : fs::directory_iterator(formatted, error)) {
            const std::string name = platform::utf8_text(entry.path().filename());
            if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
                std::error_code ignored;
                fs::rename(entry.path(), meta / entry.path().filename(), ignored);
            }
        }
    }
    return meta;
}

} // namespace kestrune
