#include "kestrune/client.hpp"

#include "kestrune/errors.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/folders.hpp"
#include "kestrune/version.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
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
    auto text = [&](const char* key) {
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    prefs.layout = text("layout");
    prefs.style = text("style");
    prefs.font = text("font");
    prefs.caption_position = text("caption_position");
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

Kestrune::Kestrune(Options options)
    : api_(strip_trailing_slashes(options.api.value_or(default_api()))),
      store_(options.store ? std::move(*options.store) : TokenStore()),
      root_(options.root.value_or(platform::home_dir() / "Videos")), log_(std::move(options.log)),
      source_(std::move(options.source)) {
    if (!log_) {
        log_ = [](const std::string& line) { std::cout << line << std::endl; };
    }
    set_time({}, {});
}

void Kestrune::log(const std::string& line) const {
    log_(line);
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

std::string Kestrune::bearer() const {
    auto record = store_.load();
    if (!record) {
        throw ApiError(401, json{{"error", "not linked"}, {"relink", true}});
    }
    return "Bearer " + (*record)["device_token"].get<std::string>();
}

json Kestrune::_req(const std::string& method, const std::string& path,
                    const std::optional<json>& body, const http::Headers& extra, bool auth,
                    int timeout) const {
    http::Request request;
    request.method = method;
    request.url = api_ + path;
    request.timeout = std::chrono::seconds(timeout);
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
        request.headers.emplace_back("Authorization", bearer());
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
                      const Prefs& prefs) const {
    const std::string authorization = bearer();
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
    request.follow_redirects = false;
    request.body_file = file;
    request.headers = {
        {"Authorization", authorization},
        {"Content-Type", "video/mp4"},
        {"Content-Length", std::to_string(fs::file_size(file))},
        {"X-Clip-Duration", seconds},
        {"User-Agent", user_agent()},
    };
    if (keep_last && *keep_last != 0) {
        request.headers.emplace_back("X-Clip-Keep-Last", std::to_string(*keep_last));
    }
    const http::Response response = http::send(request);
    json reply = decode_error_body(response.body);
    if (response.status != 201) {
        throw ApiError(response.status, reply);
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
    std::string image;
    bool is_image = false;
    http::Request request;
    request.url = api_ + "/api/preview.png?" + http::form_encode(query);
    request.timeout = std::chrono::seconds(10);
    request.headers = {{"User-Agent", "kestrune-addon"}};
    http::Sink sink;
    sink.on_head = [&](const http::Response& head) {
        if (head.status >= 400) {
            return;
        }
        is_image = head.header("Content-Type").value_or("").rfind("image/", 0) == 0;
    };
    sink.on_data = [&](std::string_view chunk) {
        if (is_image && image.size() < max_image) {
            image.append(chunk.substr(0, max_image - image.size()));
        }
    };
    const http::Response response = http::send(request, sink);
    if (response.status >= 400) {
        throw ApiError(response.status, json::object());
    }
    if (!is_image) {
        throw DecodeError("not an image");
    }
    const fs::path part = fs::path(destination.string() + ".part");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(image.data(), static_cast<std::streamsize>(image.size()));
        if (!out) {
            throw fs::filesystem_error("cannot write", part,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    fs::rename(part, destination);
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
            const std::string name = entry.path().filename().string();
            if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
                std::error_code ignored;
                fs::rename(entry.path(), meta / name, ignored);
            }
        }
    }
    return meta;
}

} // namespace kestrune
