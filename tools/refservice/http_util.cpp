/*
 * Helpers the request handlers share: JSON replies, body parsing, the device token check, links,
 * HTML escaping and file streaming. json_body and authenticate write the refusal into the reply
 * before they return an empty optional, so a caller that gets one only has to return. serve_file
 * merely sets up a provider; the file is read later, while httplib sends the reply.
 */
#include "http_util.hpp"

#include <algorithm>

namespace refsvc {

using nlohmann::json;

void reply_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
    reply_json(res, status, {{"error", message}});
}

std::optional<json> json_body(const httplib::Request& req, httplib::Response& res) {
    // The last argument turns exceptions off, so malformed text yields a discarded value. Valid
    // JSON that is not an object, such as an array, is refused as well.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        reply_json(res, 400, {{"ok", false}, {"error", "the body must be a JSON object"}});
        return std::nullopt;
    }
    return body;
}

std::optional<Device> authenticate(Service& svc, const httplib::Request& req,
                                   httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    static const std::string scheme = "Bearer ";
    // The scheme must match exactly, case included, and `<=` also refuses a header that has
    // nothing after it.
    if (auth.size() <= scheme.size() || auth.compare(0, scheme.size(), scheme) != 0) {
        reply_json(res, 401, {{"error", "not linked"}, {"relink", true}});
        return std::nullopt;
    }
    const auto device = svc.store.device_by_token(auth.substr(scheme.size()));
    if (!device) {
        reply_json(res, 401, {{"error", "unknown device token"}, {"relink", true}});
        return std::nullopt;
    }
    // A revoked device is still found by its token, so this needs a check of its own.
    if (device->revoked) {
        reply_json(res, 401, {{"error", "this device was revoked"}, {"relink", true}});
        return std::nullopt;
    }
    return device;
}

std::string origin(const Service& svc, const httplib::Request& req) {
    const std::string host = req.get_header_value("Host");
    // The host ends up in links, so one holding spaces, slashes, quotes or angle brackets is not
    // used and the configured base URL stands in.
    if (host.empty() || host.find_first_of(" /\\\"'<>") != std::string::npos)
        return svc.base_url;
    const std::string scheme = svc.base_url.substr(0, svc.base_url.find("://"));
    return scheme + "://" + host;
}

std::string link(const Service& svc, const httplib::Request& req, const std::string& path,
                 bool absolute) {
    return absolute ? origin(svc, req) + path : path;
}

// Goes over the input once, so the ampersand of an entity it has just written is not escaped
// again. Both quote characters are covered, which lets the result stand inside an attribute.
std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool offered(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

} // namespace refsvc

#include <fstream>
#include <memory>
#include <vector>

namespace refsvc {

namespace {
constexpr std::size_t file_chunk = 64 * 1024;
}

void serve_file(httplib::Response& res, const std::filesystem::path& path,
                const std::string& content_type, bool chunked) {
    // Shared because the providers outlive this call and must be copyable, which a stream is not.
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // Checked before a provider is set, while the reply can still become a 404.
    if (!*in || ec) {
        reply_error(res, 404, "no such file");
        return;
    }
    auto buf = std::make_shared<std::vector<char>>(file_chunk);
    const auto read_at = [in, buf](std::size_t offset, std::size_t most) -> std::size_t {
        // A read that reached the end leaves the stream failed, and seekg would then do nothing.
        in->clear();
        in->seekg(static_cast<std::streamoff>(offset));
        // Reads no more than the buffer holds, so a request for 70000 bytes gives 65536 and
        // httplib asks again from that offset.
        in->read(buf->data(), static_cast<std::streamsize>(std::min(most, buf->size())));
        return static_cast<std::size_t>(in->gcount());
    };
    if (chunked) {
        res.set_chunked_content_provider(
            content_type, [read_at, buf](std::size_t offset, httplib::DataSink& sink) {
                const std::size_t got = read_at(offset, file_chunk);
                // A chunked reply declares no length, so an empty read is what marks its end.
                if (got == 0) {
                    sink.done();
                    return true;
                }
                return sink.write(buf->data(), got);
            });
        return;
    }
    res.set_content_provider(
        static_cast<std::size_t>(size), content_type,
        [read_at, buf](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t got = read_at(offset, length);
            // An empty read here means the file is now shorter than the declared size; false
            // aborts the reply.
            return got > 0 && sink.write(buf->data(), got);
        });
}

} // namespace refsvc
