/*
 * Downloads an installer, hashing it on the way, and gives it its final name only once its SHA-256
 * equals the published one. The digest text and the URL scheme are checked before anything is
 * created on disk. The response head sets the status and the total size; body data then goes
 * through the rechunker to a consumer that counts, hashes, writes and reports progress, while an
 * error reply's body is collected for its message instead. Failures leave as exceptions, and the
 * part file is removed as they pass.
 */
#include "updater/download.hpp"

#include "kestrune/client.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/http.hpp"
#include "kestrune/json_text.hpp"
#include "kestrune/platform/crypto.hpp"
#include "kestrune/platform/random.hpp"
#include "updater/download_bound.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

namespace kestrune::updater {
namespace fs = std::filesystem;

namespace {

// The OBS module's deadline for this download follows these.
static_assert(DOWNLOAD_FLOOR == DOWNLOAD_DEADLINE_FLOOR);
static_assert(static_cast<double>(DOWNLOAD_MIN_RATE) == TRANSFER_MIN_RATE);
constexpr std::size_t READ_CHUNK = 262144;
constexpr std::size_t SHOWN_DIGITS = 12;
// An error reply's body is only wanted for its message.
constexpr std::size_t ERROR_BODY_LIMIT = 65536;

// The published digest is later compared with the computed one as plain text, so just one spelling
// is let through.
bool valid_digest(const std::string& digest) {
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The cause is taken from errno, so call this straight after the failed stream operation, before
// another library call can change it.
[[noreturn]] void write_failed(const fs::path& part) {
    throw fs::filesystem_error("cannot write the installer", part,
                               std::error_code(errno, std::generic_category()));
}

fs::path new_update_folder() {
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path folder = base / ("kestrune-update-" + platform::random_hex(6));
        // False means the name is already taken, so another random one is tried; other errors
        // throw at once.
        if (fs::create_directory(folder)) {
            return folder;
        }
    }
    throw fs::filesystem_error("cannot create a temporary update folder", base,
                               std::make_error_code(std::errc::file_exists));
}

// Reports whole percents of a known total, each once and rising, from 1: the
// caller tells the start (0) itself, before the first byte comes.
class PercentReporter {
  public:
    explicit PercentReporter(const ProgressFn& progress) : progress_(progress) {}
    void set_total(std::uint64_t total) { total_ = total; }
    void add(std::uint64_t bytes) {
        received_ += bytes;
        if (!progress_ || total_ == 0) {
            return;
        }
        // Rounds down: 262144 of 1048576 bytes is 25. The cap holds when the body outgrows the
        // announced total, and consume's size limit keeps the product far inside 64 bits.
        const int percent =
            static_cast<int>(std::min<std::uint64_t>(100, received_ * 100 / total_));
        if (percent != last_) {
            last_ = percent;
            progress_(percent);
        }
    }

  private:
    // Held by reference, so the caller's function must outlive the reporter.
    const ProgressFn& progress_;
    std::uint64_t total_ = 0;
    std::uint64_t received_ = 0;
    int last_ = 0;
};

// Hands the body on in whole chunks of a fixed size (the last one shorter),
// whatever sizes the transport delivers, so progress steps are the same over
// the network and from a file.
class Rechunker {
  public:
    using Consumer = std::function<void(std::string_view chunk)>;
    Rechunker(std::size_t size, Consumer consumer) : size_(size), consumer_(std::move(consumer)) {
        pending_.reserve(size_);
    }
    void feed(std::string_view data) {
        while (!data.empty()) {
            // Passing data on without a copy is allowed only while nothing is pending, or bytes
            // would overtake earlier ones. With a size of 4, feeding 3 bytes and then 6 completes
            // the pending chunk with one byte, hands on four directly and keeps one.
            if (pending_.empty() && data.size() >= size_) {
                consumer_(data.substr(0, size_));
                data.remove_prefix(size_);
                continue;
            }
            const std::size_t take = std::min(size_ - pending_.size(), data.size());
            pending_.append(data.substr(0, take));
            data.remove_prefix(take);
            if (pending_.size() == size_) {
                consumer_(pending_);
                pending_.clear();
            }
        }
    }
    // Must follow the last feed, or the short tail would be missing from both the file and the
    // digest.
    void finish() {
        if (!pending_.empty()) {
            consumer_(pending_);
            pending_.clear();
        }
    }

  private:
    std::size_t size_;
    Consumer consumer_;
    std::string pending_;
};

} // namespace

fs::path download_verified(const std::string& url, const std::string& sha256,
                           const std::optional<fs::path>& folder, const ProgressFn& progress) {
    if (!valid_digest(sha256)) {
        throw ShaMismatch("no valid sha256 published for this update");
    }
    if (url.rfind("https://", 0) != 0 && url.rfind("file:", 0) != 0) {
        throw RefusedUrl("update URL must be https");
    }
    const fs::path dir = folder ? *folder : new_update_folder();
    const fs::path target = dir / "Kestrune-Setup.exe";
    fs::path part = target;
    part += ".part";

    // Whatever ends the download early, its part file goes with it.
    struct RemovePart {
        fs::path path;
        bool keep = false;
        ~RemovePart() {
            if (!keep) {
                std::error_code ignored;
                fs::remove(path, ignored);
            }
        }
    } cleanup{part};
    // Declared after cleanup, so on an exception the stream closes first and the file is removed
    // second; Windows refuses to delete a file this stream still holds open.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) {
        write_failed(part);
    }
    std::uint64_t received = 0;
    platform::Sha256 digest;
    PercentReporter percents(progress);
    int status = 0;
    std::string error_body;

    http::Request request;
    request.url = url;
    request.headers.emplace_back("User-Agent", "kestrune-desktop");
    request.timeout = DOWNLOAD_TIMEOUT;
    request.deadline = DOWNLOAD_FLOOR;
    request.min_rate = static_cast<double>(DOWNLOAD_MIN_RATE);
    request.chunk_size = READ_CHUNK;
    request.allow_file_urls = true;
    http::Sink sink;
    sink.on_head = [&](const http::Response& head) {
        status = head.status;
        percents.set_total(head.content_length().value_or(0));
    };
    auto consume = [&](std::string_view chunk) {
        received += chunk.size();
        if (received > MAX_INSTALLER_BYTES) {
            throw TransportError(TransportKind::protocol,
                                 "the update download is larger than 1 GiB");
        }
        digest.update(chunk);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) {
            write_failed(part);
        }
        percents.add(chunk.size());
    };
    Rechunker chunks(READ_CHUNK, consume);
    sink.on_data = [&](std::string_view data) {
        if (status >= 400) {
            // Takes only what still fits: with 65000 bytes held, at most 536 more. The inner min
            // keeps the unsigned subtraction from wrapping.
            error_body.append(
                data.substr(0, ERROR_BODY_LIMIT - std::min(ERROR_BODY_LIMIT, error_body.size())));
            if (error_body.size() >= ERROR_BODY_LIMIT) {
                throw ApiError(status, json::object()); // the message is not worth more
            }
            return;
        }
        chunks.feed(data);
    };
    http::send(request, sink);
    chunks.finish();
    if (status >= 400) {
        const json body = parse_or_discarded(error_body);
        throw ApiError(status, body.is_object() ? body : json::object());
    }
    // Closing flushes the last buffered bytes, so a full disk may show only here.
    out.close();
    if (!out) {
        write_failed(part);
    }

    const std::string actual = platform::hex(digest.digest());
    if (actual != sha256) {
        throw ShaMismatch("downloaded installer sha256 " + actual.substr(0, SHOWN_DIGITS) +
                          "… does not match published " + sha256.substr(0, SHOWN_DIGITS) + "…");
    }
    fs::rename(part, target);
    // Set after the rename, so a rename that throws still has its part file removed.
    cleanup.keep = true;
    return target;
}

} // namespace kestrune::updater
