// Clip upload (streamed to disk), clip status and the made videos.
#include "digest.hpp"
#include "http_util.hpp"
#include "processor.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <spdlog/spdlog.h>

namespace refsvc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Takes clip uploads, reports on them and serves the finished videos. An upload has its headers
// checked first, then its body streamed to a ".part" file while it is hashed and counted. Only a
// complete body uses up allowance, gets its final name, is stored as a clip and goes to the
// processor. The header check is shared with the early answer given before a body is sent, so both
// refuse alike. UploadHeaders carries what that check learned into the upload. Status and file
// requests only read what the store holds by then.
struct UploadHeaders {
    Device device;
    std::optional<std::uint64_t> length;
    double duration = 0;
    int keep_last = 0;
};

// Digits only, as strtoull alone would also take signs, leading blanks and trailing text. At most
// 19 digits are allowed because the largest such number, 9999999999999999999, still fits 64 bits;
// a 20-digit one may not.
std::optional<std::uint64_t> parse_uint(const std::string& s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19)
        return std::nullopt;
    return std::strtoull(s.c_str(), nullptr, 10);
}

std::optional<double> parse_seconds(const std::string& s) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // The end check refuses trailing text such as "12.5s". Empty input needs its own test, since
    // there strtod stops at the terminator and gives 0.
    if (s.empty() || errno != 0 || *end != '\0' || v < 0)
        return std::nullopt;
    return v;
}

// An unknown or missing key falls back to the default instead of failing the upload.
std::string choose(const std::vector<std::string>& offered_keys, const std::string& asked,
                   const std::string& fallback) {
    return offered(offered_keys, asked) ? asked : fallback;
}

// Checks what the headers alone decide; writes the refusal and gives its status, or 0.
int check_headers(Service& svc, const httplib::Request& req, httplib::Response& res,
                  UploadHeaders& out) {
    const auto device = authenticate(svc, req, res);
    if (!device)
        return 401;
    out.device = *device;
    const Options opts = svc.settings.get();
    const std::string type = req.get_header_value("Content-Type");
    // Parameters after a semicolon are ignored, so "video/mp4; codecs=x" passes; without a
    // semicolon the whole value is compared.
    if (type.substr(0, type.find(';')) != "video/mp4") {
        reply_error(res, 415, "clips must be sent as video/mp4");
        return 415;
    }
    // A chunked body may come without a length; its size is then limited only while upload() reads
    // it.
    const bool chunked = req.get_header_value("Transfer-Encoding") == "chunked";
    if (req.has_header("Content-Length")) {
        out.length = parse_uint(req.get_header_value("Content-Length"));
        if (!out.length) {
            reply_error(res, 400, "bad Content-Length");
            return 400;
        }
    } else if (!chunked) {
        reply_error(res, 411, "Content-Length is required");
        return 411;
    }
    // A clip of exactly the limit passes: with max_bytes at 99614720, a length of 99614721 is the
    // first to get 413.
    if (out.length && *out.length > opts.max_bytes) {
        reply_error(res, 413,
                    "clip is " + std::to_string(*out.length) + " bytes; the limit is " +
                        std::to_string(opts.max_bytes) + " bytes");
        return 413;
    }
    if (req.has_header("X-Clip-Duration")) {
        const auto d = parse_seconds(req.get_header_value("X-Clip-Duration"));
        if (!d) {
            reply_error(res, 400, "X-Clip-Duration must be a number of seconds");
            return 400;
        }
        out.duration = *d;
    }
    if (req.has_header("X-Clip-Keep-Last")) {
        const auto k = parse_uint(req.get_header_value("X-Clip-Keep-Last"));
        // The upper bound also keeps the later cast to int in range.
        if (!k || *k > 3600) {
            reply_error(res, 400, "X-Clip-Keep-Last must be a whole number of seconds");
            return 400;
        }
        out.keep_last = static_cast<int>(*k);
    }
    // A repeat of a stored upload is answered with its clip, even once that
    // upload used the last of the allowance.
    const bool repeat =
        svc.store.claim_upload_key(device->login, req.get_header_value("Idempotency-Key"), true)
            .state == Store::KeyState::known;
    // This only spares a hopeless transfer. Nothing is counted here; upload() takes the allowance
    // once the body is complete.
    if (!repeat && svc.store.account(device->login).used_this_month >= opts.monthly_limit) {
        reply_error(res, 403, "monthly limit reached");
        return 403;
    }
    return 0;
}

bool valid_idempotency_key(const std::string& key) {
    if (key.empty() || key.size() > 255)
        return false;
    // Accepts 0x21 to 0x7e. Bytes from 0x80 up fail whether char is signed (negative, so below the
    // blank) or unsigned (above 0x7f).
    return std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Settles a claimed idempotency key however the upload ends: with its clip
// once stored, else released so the client's next try is a fresh upload.
struct KeySettler {
    Store& store;
    std::string login;
    std::string key;
    // Stays empty until the clip is stored; the destructor passes on whatever is here, and empty
    // means release.
    std::string clip_id;
    KeySettler(Store& s, std::string l, std::string k)
        : store(s), login(std::move(l)), key(std::move(k)) {}
    // A copy would settle the same key a second time when it is destroyed.
    KeySettler(const KeySettler&) = delete;
    KeySettler& operator=(const KeySettler&) = delete;
    ~KeySettler() { store.settle_upload_key(login, key, clip_id); }
};

// A refused upload is answered at once; the body still on its way is read and thrown
// away after the reply, so the client can read the answer instead of a reset.
void refuse_and_drain(const UploadHeaders& h, httplib::Response& res) {
    res.set_header("Connection", "close");
    if (Connection* conn = current_connection())
        conn->drain_then_close(h.length.value_or(0));
}

void upload(Service& svc, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader) {
    UploadHeaders h;
    if (check_headers(svc, req, res, h) != 0) {
        refuse_and_drain(h, res);
        return;
    }
    const Device& device = h.device;
    // One copy serves the rest of the upload, so a settings change during a long transfer does not
    // move its limit or defaults.
    const Options opts = svc.settings.get();

    // A repeated key is the same upload again (its first reply was lost):
    // answered with the first upload's clip, and not counted again.
    const std::string key = req.get_header_value("Idempotency-Key");
    // A header that is present but empty is refused, while a missing one simply means an upload
    // without repeat protection.
    if (req.has_header("Idempotency-Key") && !valid_idempotency_key(key)) {
        reply_error(res, 400, "Idempotency-Key must be 1 to 255 visible ASCII characters");
        refuse_and_drain(h, res);
        return;
    }
    std::optional<KeySettler> settler;
    if (!key.empty()) {
        const Store::KeyClaim claim = svc.store.claim_upload_key(device.login, key);
        if (claim.state == Store::KeyState::known) {
            spdlog::info("clip {}: repeated upload from {}, not counted again", claim.clip_id,
                         device.login);
            reply_json(res, 201,
                       {{"clip_id", claim.clip_id},
                        {"used_this_month", svc.store.account(device.login).used_this_month},
                        {"limit", opts.monthly_limit}});
            refuse_and_drain(h, res);
            return;
        }
        // Returns before a KeySettler exists, so the claim of the upload still running is left
        // alone.
        if (claim.state == Store::KeyState::in_flight) {
            reply_error(res, 409, "an upload with this Idempotency-Key is still running");
            refuse_and_drain(h, res);
            return;
        }
        // Made only for a claim this request holds; from here on each return, and an exception
        // too, settles the key.
        settler.emplace(svc.store, device.login, key);
    }

    const std::string id = svc.store.new_clip_id();
    const fs::path dir = svc.data_dir / "uploads";
    fs::create_directories(dir);
    const fs::path final_path = dir / (id + ".mp4");
    // The body grows under another name in the same folder, so the final name appears only through
    // the rename of a complete file.
    const fs::path part = final_path.string() + ".part";
    Sha256 sha;
    std::uint64_t total = 0;
    bool too_big = false;
    bool write_failed = false;
    bool complete = false;
    const auto body_start = std::chrono::steady_clock::now();
    // Moves on with each piece received; a body without data leaves it at the start and counts as
    // 0 seconds.
    auto body_end = body_start;
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        complete = reader([&](const char* data, std::size_t n) {
            body_end = std::chrono::steady_clock::now();
            total += n;
            // Tested before writing, so the piece that crosses the limit does not reach the disk.
            // Returning false ends the read, and the flag keeps the reason for the reply.
            if (total > opts.max_bytes) {
                too_big = true;
                return false;
            }
            out.write(data, static_cast<std::streamsize>(n));
            if (!out) {
                write_failed = true;
                return false;
            }
            sha.update(data, n);
            return true;
        });
        // Closing flushes buffered data, so a full disk may show only now; the stream must be
        // checked again before the file is trusted as whole.
        out.close();
        write_failed = write_failed || !out;
    }
    // The length comparison applies only when one was declared; a chunked body relies on the
    // reader's own result.
    if (!complete || too_big || write_failed || (h.length && total != *h.length)) {
        fs::remove(part);
        // Part of the body may be unread, so this connection cannot carry another request.
        res.set_header("Connection", "close");
        if (Connection* conn = current_connection())
            conn->close_after_reply();
        // The specific reasons come first because stopping the read for either one can also leave
        // the upload incomplete.
        if (too_big)
            reply_error(res, 413,
                        "clip is over the limit of " + std::to_string(opts.max_bytes) + " bytes");
        else if (write_failed)
            reply_error(res, 507, "the service could not store the clip");
        else
            reply_error(res, 400, "the upload ended early");
        return;
    }
    // Counted after the body, so a broken transfer costs nothing. It can still fail: with 99 of
    // 100 used, two parallel uploads both pass the header check, but only one place is left.
    const auto used = svc.store.use_allowance(device.login, opts.monthly_limit);
    if (!used) {
        fs::remove(part);
        reply_error(res, 403, "monthly limit reached");
        return;
    }
    // Must come before the clip is stored and submitted, as upload_path names the final file.
    fs::rename(part, final_path);
    const std::string digest = sha.hex();
    svc.traffic.count_upload(digest, total,
                             std::chrono::duration<double>(body_end - body_start).count());

    std::string position = req.get_param_value("caption_position");
    if (position != "top" && position != "middle" && position != "bottom")
        position = "auto";
    Clip clip;
    clip.id = id;
    clip.login = device.login;
    clip.layout = choose(opts.layouts, req.get_param_value("layout"), opts.default_layout);
    clip.style = choose(opts.styles, req.get_param_value("style"), opts.default_style);
    clip.font = choose(opts.fonts, req.get_param_value("font"), opts.default_font);
    clip.position = position;
    clip.source = req.get_param_value("source");
    clip.duration = h.duration;
    clip.keep_last = h.keep_last;
    clip.upload_path = final_path.string();
    clip.sha256 = digest;
    clip.bytes = total;
    // The processor is given only the id, so the clip has to be in the store before submit().
    svc.store.put_clip(clip);
    // Set as soon as the clip is stored, so a failure after this point still ties the key to it.
    if (settler)
        settler->clip_id = id;
    svc.processor.submit(id);
    spdlog::info("clip {}: {} bytes from {} ({})", id, total, device.login, digest.substr(0, 12));
    reply_json(res, 201,
               {{"clip_id", id}, {"used_this_month", *used}, {"limit", opts.monthly_limit}});
}

void status(Service& svc, const httplib::Request& req, httplib::Response& res) {
    const auto device = authenticate(svc, req, res);
    if (!device)
        return;
    const auto clip = svc.store.clip(req.matches[1].str());
    // Another account's clip gets the same answer as an unknown id, so the reply does not reveal
    // that it exists.
    if (!clip || clip->login != device->login) {
        reply_error(res, 404, "no such clip");
        return;
    }
    const bool absolute = svc.settings.get().absolute_urls;
    json videos = json::array();
    for (const Video& v : clip->videos)
        videos.push_back({{"download_url", link(svc, req, v.url_path, absolute)},
                          {"title", v.title},
                          {"captions", v.captions}});
    reply_json(res, 200,
               {{"clip_id", clip->id},
                {"status", clip->status},
                {"error", clip->error.empty() ? json(nullptr) : json(clip->error)},
                {"layout", clip->layout},
                {"style", clip->style},
                {"font", clip->font},
                {"caption_position", clip->position},
                {"source", clip->source},
                {"clips", videos}});
}

void file(Service& svc, const httplib::Request& req, httplib::Response& res) {
    // The request path is only a lookup key; the file on disk comes from the stored video, not
    // from the URL.
    const auto video = svc.store.video_by_url(req.path);
    if (!video) {
        reply_error(res, 404, "no such file");
        return;
    }
    serve_file(res, video->file, "video/mp4");
}

} // namespace

// Nothing is handed on from here: when the body may come, upload() checks the same headers again.
int refuse_upload_early(Service& svc, const httplib::Request& req, httplib::Response& res) {
    UploadHeaders h;
    const int refused = check_headers(svc, req, res, h);
    if (refused != 0) {
        // The client waits for our word before it sends the body, so there is nothing to drain.
        res.set_header("Connection", "close");
        if (Connection* conn = current_connection())
            conn->close_after_reply();
    }
    return refused;
}

// The upload handler takes a ContentReader so the body is streamed rather than held in memory. The
// handlers keep a reference to svc, which must outlive the server's use of them.
void add_clip_routes(httplib::Server& srv, Service& svc) {
    srv.Post("/api/addon/clips",
             [&svc](const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) { upload(svc, req, res, reader); });
    srv.Get(R"(/api/addon/clips/([A-Za-z0-9_\-]+))",
            [&svc](const httplib::Request& req, httplib::Response& res) { status(svc, req, res); });
    // For "/files/abc/1.mp4" the pattern only picks the route; file() looks up the whole path, not
    // the captured parts.
    srv.Get(R"(/files/([A-Za-z0-9_\-]+)/([0-9]+)\.mp4)",
            [&svc](const httplib::Request& req, httplib::Response& res) { file(svc, req, res); });
}

} // namespace refsvc
