// Waiting for the service to finish a clip, then downloading its videos and
// writing the metadata sidecar.
#include "kestrune/client.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/ffmpeg.hpp"
#include "kestrune/pipeline.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/text_encoding.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace kestrune {
namespace fs = std::filesystem;
using namespace pipeline;

namespace {

constexpr std::size_t max_error_body = 65536;
// An MP4 (ISO-BMFF) file starts with its "ftyp" box; a few bytes of other
// boxes before it are tolerated.
constexpr std::size_t ftyp_window = 64;

// Cannot report a failed close, so the success path in fetch_to closes the file by hand.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

[[noreturn]] void throw_file(const char* what, const fs::path& path, int code) {
    // A code of 0 would read as success inside the exception, so it becomes EIO.
    throw fs::filesystem_error(what, path,
                               std::error_code(code != 0 ? code : EIO, std::generic_category()));
}

// GETs `url` into `target` + ".part" as it arrives (memory stays flat whatever
// the size), then renames the part file over `target`. Any failure removes
// the part file and reaches the caller: ApiError for an HTTP error status,
// TransportError, or filesystem_error (a full disk).
void fetch_to(const std::string& url, const fs::path& target, std::uint64_t max_bytes) {
    fs::path part = target;
    part += ".part";
    // A part file left by a killed run of this job (or anything planted at the
    // name) goes; the new one is created afresh, never through a link.
    std::error_code cleared;
    fs::remove(part, cleared);
    std::unique_ptr<std::FILE, FileCloser> out(platform::create_new_file(part));
    try {
        int status = 0;
        std::optional<std::uint64_t> expected;
        std::uint64_t received = 0;
        std::string start;
        std::string error_body;
        http::Request request;
        request.url = url;
        request.timeout = std::chrono::seconds(300);
        request.deadline = DOWNLOAD_DEADLINE_FLOOR;
        request.min_rate = TRANSFER_MIN_RATE;
        request.ceiling = DOWNLOAD_DEADLINE_CEILING;
        request.headers = {{"User-Agent", "kestrune-addon"}};
        http::Sink sink;
        const auto too_large = [&] {
            return BadDownload("the downloaded video is larger than any Short (over " +
                               std::to_string(max_bytes / 1048576) + " MiB)");
        };
        sink.on_head = [&](const http::Response& head) {
            status = head.status;
            expected = head.content_length();
            if (status < 400 && expected && *expected > max_bytes) {
                throw too_large();
            }
        };
        sink.on_data = [&](std::string_view chunk) {
            if (status >= 400) {
                if (error_body.size() >= max_error_body) {
                    throw ApiError(status, json::object()); // only its start is wanted
                }
                error_body.append(chunk.substr(0, max_error_body - error_body.size()));
                return;
            }
            received += chunk.size();
            if (received > max_bytes) {
                throw too_large(); // endless data: stop before it fills the disk
            }
            if (start.size() < ftyp_window) {
                start.append(chunk.substr(0, ftyp_window - start.size()));
            }
            errno = 0;
            if (std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size()) {
                throw_file("cannot write", part, errno);
            }
        };
        http::Response response;
        try {
            response = http::send(request, sink);
        } catch (const ApiError&) {
            response.status = status;
        }
        if (response.status >= 400) {
            json body = parse_or_discarded(error_body);
            throw ApiError(response.status,
                           body.is_discarded() || body.is_null() ? json::object() : body);
        }
        if (expected && received != *expected) {
            throw TransportError(TransportKind::network, "the download ended after " +
                                                             std::to_string(received) + " of " +
                                                             std::to_string(*expected) + " bytes");
        }
        if (start.find("ftyp") == std::string::npos) {
            // A captive portal's page or any other reply that is not a video.
            throw BadDownload("the downloaded file is not an MP4 video");
        }
        errno = 0;
        if (std::fflush(out.get()) != 0) {
            throw_file("cannot write", part, errno);
        }
        errno = 0;
        if (std::fclose(out.release()) != 0) {
            throw_file("cannot write", part, errno);
        }
        // A reply shorter than the video (a Content-Length that lies) still
        // starts like one: only a file that plays to its end is a Short.
        if (!playable_duration(part)) {
            throw BadDownload("the downloaded video is cut short or cannot be played");
        }
        fs::rename(part, target);
    } catch (...) {
        out.reset();
        std::error_code ignored;
        fs::remove(part, ignored);
        throw;
    }
}

// The name of a finished video that a job recorded in an earlier run, when
// it is still the job's: taken again when nothing is there, reused when it
// is the empty file reserving it, and already downloaded when it holds the
// video (the run ended after the rename, before the job's end was recorded).
struct RecordedName {
    fs::path path;
    bool downloaded = false;
};

std::optional<RecordedName> recorded_name(const ClipJob* job, int number,
                                          const fs::path& formatted) {
    if (job == nullptr) {
        return std::nullopt;
    }
    const json reserved = member_or_null(*job, "reserved");
    const auto index = static_cast<std::size_t>(number - 1);
    if (!reserved.is_array() || reserved.size() <= index || !reserved[index].is_string()) {
        return std::nullopt;
    }
    const fs::path path = platform::utf8_path(reserved[index].get<std::string>());
    if (path.parent_path() != formatted) {
        return std::nullopt;
    }
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found) {
        if (platform::create_exclusive(path)) {
            return RecordedName{path, false};
        }
        return std::nullopt;
    }
    if (error || !fs::is_regular_file(status)) {
        return std::nullopt;
    }
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) {
        return std::nullopt;
    }
    return RecordedName{path, size > 0};
}

} // namespace

json Kestrune::wait(const std::string& clip_id, double timeout, double interval) const {
    const double start = clock_();
    std::optional<std::string> last;
    while (clock_() - start < timeout) {
        json reply = clip_status(clip_id);
        if (!reply.is_object() || !reply.contains("status")) {
            throw DecodeError("the clip status reply has no \"status\"");
        }
        const std::string status = shown_text(reply["status"]);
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

std::vector<fs::path> Kestrune::download(const json& final_reply, const fs::path& raw,
                                         const std::string& layout, ClipJob* job,
                                         std::uint64_t max_video_bytes) const {
    const OutputDirs folders = dirs();
    const std::string stamp = job_stamp(platform::utf8_text(raw.filename()));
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
        const std::string name =
            stamp + "_Kestrune" + (number > 1 ? "_" + std::to_string(number) : "") + ".mp4";
        // Reserved (an empty file) before the download, so a concurrent job
        // with the same stamp cannot write under the same name. A job records
        // the name before it takes it, so a run ended in between leaves no
        // name the job would not take again when it resumes.
        std::optional<RecordedName> name_of = recorded_name(job, number, folders.formatted);
        if (!name_of && job == nullptr) {
            name_of =
                RecordedName{reserve_unique(folders.formatted / platform::utf8_path(name)), false};
        }
        while (!name_of) {
            const fs::path candidate = unique(folders.formatted / platform::utf8_path(name));
            json& reserved = (*job)["reserved"];
            if (!reserved.is_array()) {
                reserved = json::array();
            }
            while (reserved.size() < static_cast<std::size_t>(number)) {
                reserved.push_back(nullptr);
            }
            reserved[static_cast<std::size_t>(number - 1)] = platform::utf8_text(candidate);
            _save_progress(*job);
            if (platform::create_exclusive(candidate)) {
                name_of = RecordedName{candidate, false};
            }
        }
        const fs::path path = name_of->path;
        if (!name_of->downloaded) {
            try {
                fetch_to(absolute(clip["download_url"].get<std::string>()), path, max_video_bytes);
            } catch (...) {
                std::error_code ignored;
                fs::remove(path, ignored);
                throw;
            }
        }
        paths.push_back(path);
        titles.push_back(clip.contains("title") ? clip["title"] : json(nullptr));
    }

    auto reply_value = [&](const char* key) {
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
    platform::write_file_atomic(meta_dir() / platform::utf8_path(stamp + ".json"),
                                dump_indented(sidecar, 2), false);
    return paths;
}

} // namespace kestrune
