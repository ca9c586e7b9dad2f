// Waiting for the service to finish a clip, then downloading its videos and
// writing the metadata sidecar.
#include "kestrune/client.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/pipeline.hpp"
#include "kestrune/platform/files.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace kestrune {
namespace fs = std::filesystem;
using namespace pipeline;

namespace {

constexpr std::size_t max_error_body = 65536;

// A string comes back without its JSON quotes, so wait can compare it with plain words; other
// values become their JSON text.
std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : dump_line(value);
}

// Cannot report a failed close, so the success path in fetch_to closes the file by hand.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::FILE* open_for_writing(const fs::path& path) {
#if defined(_WIN32)
    // Paths are wide strings on Windows, hence the wide call; "b" stops line-end translation from
    // altering the video bytes.
    return _wfopen(path.c_str(), L"wb");
#else
    return std::fopen(path.c_str(), "wb");
#endif
}

[[noreturn]] void throw_file(const char* what, const fs::path& path, int code) {
    // A code of 0 would read as success inside the exception, so it becomes EIO.
    throw fs::filesystem_error(what, path,
                               std::error_code(code != 0 ? code : EIO, std::generic_category()));
}

// GETs `url` into `target` + ".part" as it arrives (memory stays flat whatever
// the size), then renames the part file over `target`. Any failure removes
// the part file and reaches the caller: ApiError for an HTTP error status,
// TransportError, or filesystem_error (a full disk).
void fetch_to(const std::string& url, const fs::path& target) {
    // The part file sits in the target's own folder, so the final rename stays within one file
    // system.
    const fs::path part = target.string() + ".part";
    std::unique_ptr<std::FILE, FileCloser> out(open_for_writing(part));
    if (!out) {
        throw_file("cannot create", part, errno);
    }
    try {
        int status = 0;
        std::string error_body;
        http::Request request;
        request.url = url;
        request.timeout = std::chrono::seconds(300);
        request.headers = {{"User-Agent", "kestrune-addon"}};
        http::Sink sink;
        // The status must be known before the first chunk, since on_data uses it to tell video
        // bytes from an error reply.
        sink.on_head = [&status](const http::Response& head) { status = head.status; };
        sink.on_data = [&](std::string_view chunk) {
            if (status >= 400) {
                if (error_body.size() < max_error_body) {
                    // Keeps only what still fits: with 65000 bytes held, a chunk of 1000 adds 536.
                    // The rest is dropped, so a huge error page cannot fill memory.
                    error_body.append(chunk.substr(0, max_error_body - error_body.size()));
                }
                return;
            }
            // A short write need not set errno, so an old value is cleared first and cannot be
            // reported as the cause.
            errno = 0;
            if (std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size()) {
                throw_file("cannot write", part, errno);
            }
        };
        const http::Response response = http::send(request, sink);
        if (response.status >= 400) {
            // An error body that is not JSON, or is null, becomes an empty object, so the HTTP
            // status still reaches the caller.
            json body = parse_or_discarded(error_body);
            throw ApiError(response.status,
                           body.is_discarded() || body.is_null() ? json::object() : body);
        }
        errno = 0;
        // Buffered bytes may reach the disk only now, so a full disk can show up here after each
        // fwrite succeeded.
        if (std::fflush(out.get()) != 0) {
            throw_file("cannot write", part, errno);
        }
        errno = 0;
        // release() comes first because fclose ends the stream even when it fails; the unique_ptr
        // must not close it again. Closing before the rename matters on Windows, where an open
        // file usually cannot be renamed.
        if (std::fclose(out.release()) != 0) {
            throw_file("cannot write", part, errno);
        }
        fs::rename(part, target);
    } catch (...) {
        // Closes the file if it is still open, as Windows would otherwise refuse to delete it.
        out.reset();
        std::error_code ignored;
        fs::remove(part, ignored);
        throw;
    }
}

} // namespace

// Polls until a final status and returns that reply, "failed" included, so the caller must check
// it. Time is tested only before a request: with timeout 10, interval 4 and instant replies, it
// asks at 0, 4 and 8, then throws at 12. A timeout of zero asks nothing.
json Kestrune::wait(const std::string& clip_id, double timeout, double interval) const {
    const double start = clock_();
    std::optional<std::string> last;
    while (clock_() - start < timeout) {
        json reply = _req("GET", "/api/addon/clips/" + http::encode_path_segment(clip_id));
        if (!reply.is_object() || !reply.contains("status")) {
            throw DecodeError("the clip status reply has no \"status\"");
        }
        const std::string status = text_of(reply["status"]);
        // `last` starts empty, so the first status is logged; after that only changes are.
        if (last != status) {
            log("Kestrune: clip " + clip_id + " " + status);
            last = status;
        }
        if (status == "done" || status == "failed" || status == "needs_review") {
            return reply;
        }
        sleep_(interval);
    }
    throw StillProcessing(std::string(WAIT_TIMEOUT_MESSAGE));
}

// Fetches the videos in reply order and writes the sidecar only after the last one. An error on
// the second video leaves the first in the folder and writes no sidecar.
std::vector<fs::path> Kestrune::download(const json& final_reply, const fs::path& raw,
                                         const std::string& layout) const {
    const OutputDirs folders = dirs();
    const std::string stamp = job_stamp(raw.filename().string());
    // A reply without a clip list counts as zero videos: the sidecar is still written and the
    // result is empty.
    const json clips =
        final_reply.is_object() && final_reply.contains("clips") && final_reply["clips"].is_array()
            ? final_reply["clips"]
            : json::array();
    std::vector<fs::path> paths;
    json titles = json::array();
    int number = 0;
    for (const json& clip : clips) {
        ++number;
        if (!clip.is_object() || !clip.contains("download_url") ||
            !clip["download_url"].is_string()) {
            throw DecodeError("finished video " + std::to_string(number) + " has no download_url");
        }
        // The first video has no number: stamp_Kestrune.mp4, then stamp_Kestrune_2.mp4.
        const std::string name =
            stamp + "_Kestrune" + (number > 1 ? "_" + std::to_string(number) : "") + ".mp4";
        // Reserved (an empty file) before the download, so a concurrent job
        // with the same stamp cannot write under the same name.
        const fs::path path = reserve_unique(folders.formatted / name);
        try {
            fetch_to(absolute(clip["download_url"].get<std::string>()), path);
        } catch (...) {
            // Without this the reserved empty file would stay behind and look like a video.
            std::error_code ignored;
            fs::remove(path, ignored);
            throw;
        }
        paths.push_back(path);
        // A missing title is stored as null, so titles and paths keep matching positions.
        titles.push_back(clip.contains("title") ? clip["title"] : json(nullptr));
    }

    auto reply_value = [&](const char* key) {
        // The key is checked first because [] on a const json must not be given a missing key.
        // Null stands in, so the sidecar has the same keys for each clip.
        return final_reply.is_object() && final_reply.contains(key) ? final_reply[key]
                                                                    : json(nullptr);
    };
    json reply_layout = reply_value("layout");
    if (reply_layout.is_null() || (reply_layout.is_string() && reply_layout.empty())) {
        reply_layout = layout.empty() ? json("default") : json(layout);
    }
    json formatted = json::array();
    for (const auto& path : paths) {
        formatted.push_back(path.string());
    }
    const json sidecar{{"clip_id", reply_value("clip_id")},
                       {"status", reply_value("status")},
                       {"raw", raw.string()},
                       {"formatted", formatted},
                       {"titles", titles},
                       {"layout", reply_layout},
                       {"style", reply_value("style")},
                       {"font", reply_value("font")}};
    platform::write_file_atomic(meta_dir() / (stamp + ".json"), dump_indented(sidecar, 2), false);
    return paths;
}

} // namespace kestrune
