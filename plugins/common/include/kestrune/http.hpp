#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::http {

// Header lists keep their order: the upload sends its headers in a fixed order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// What the buffers of a transfer hold (see Request::chunk_size).
inline constexpr std::size_t BUFFER_BYTES = 60 * 1024;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    // When set, the body is streamed from this file. Its size as opened is the
    // Content-Length: that of `headers`, where the caller put one, else libcurl's.
    std::optional<std::filesystem::path> body_file;
    // Applied as the connect limit and as the longest stall while reading.
    std::chrono::seconds timeout{60};
    bool follow_redirects = true;
    // Only the update download may read "file:" URLs.
    bool allow_file_urls = false;
    // Size of each read from the network. libcurl allocates its buffers anew
    // for every transfer, and freeing a block of 64 KiB or more makes glibc's
    // malloc merge all its small free blocks, which slows every allocation
    // after it: requests stay under that unless they need more.
    std::size_t chunk_size = BUFFER_BYTES;
    // The longest whole transfer: `deadline`, plus the transfer's size (the
    // upload, or the reply's Content-Length) at `min_rate` bytes per second.
    // KESTRUNE_DEADLINE_S, when set, caps it (tests use it to end stuck
    // transfers early).
    std::optional<std::chrono::seconds> deadline;
    double min_rate = 0;
    // The longest whole transfer whatever its size: a peer that declares a
    // huge length and then drips must not stretch the deadline without end.
    std::optional<std::chrono::seconds> ceiling;
    // The most bytes per second the body may be sent at (libcurl paces the
    // upload); none: as fast as the link goes.
    std::optional<std::uint64_t> max_send_rate;
    // A reply read into Response::body may not be longer. A success reply over
    // it fails as DecodeError; an error status keeps its first bytes.
    std::size_t max_body = DEFAULT_MAX_BODY;
    // A header whose value may still be on its way when the request starts (a
    // token the OS credential store is being asked for): connecting and the
    // TLS handshake go on meanwhile, and the request goes out once the value
    // is there. It takes the place of the header of the same name in
    // `headers`, or comes last. When the value fails, its exception is
    // rethrown and nothing is sent.
    struct LateHeader {
        std::string name;
        std::shared_future<std::string> value;
    };
    std::optional<LateHeader> late_header;
    // Runs once, on the calling thread, when the whole body has been sent (so
    // never for a request without one): the caller's work for the time the
    // service takes to answer. An exception it throws aborts the transfer and
    // reaches the caller unchanged.
    std::function<void()> on_sent;
    // Runs on the calling thread as the body goes out: bytes sent so far and
    // the body's size. What it throws is ignored: it only reports.
    std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress;

    static constexpr std::size_t DEFAULT_MAX_BODY = 4 * 1024 * 1024;
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;

    // The value of a header of the final reply (case-insensitive name).
    std::optional<std::string> header(std::string_view name) const;
    // The Content-Length header as a whole number; none when absent or not one.
    std::optional<std::uint64_t> content_length() const;
};

// Receives a reply's body as it arrives. `on_head` runs once with the status
// and headers of the final reply before any data.
struct Sink {
    std::function<void(const Response& head)> on_head;
    std::function<void(std::string_view chunk)> on_data;
};

// While a Session lives, the requests its thread sends share one libcurl
// handle, so they reuse one connection (and its TLS session) to the same host
// instead of opening a new one each. Without a Session every request has its
// own connection. Sessions nest; the innermost one is used. libcurl is only
// loaded by the first request, so a run that sends none pays nothing.
class Session {
  public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The handle of this thread's innermost Session (created on first use), or null.
    static void* current_handle();

  private:
    void* handle_ = nullptr;
    Session* outer_ = nullptr;
};

// Loads libcurl now on the calling thread, unless it is loaded already; the
// first request would do it otherwise. Never throws: a library that cannot be
// loaded fails that request.
void preload() noexcept;

// Sends the request and reads the whole reply. Throws TransportError (or
// TimeoutError) when no complete reply arrives, also when libcurl refuses an
// option a safety rule rests on (then nothing is sent); HTTP error statuses
// are returned.
Response send(const Request& request);

// Same, but the body goes to `sink` instead of into the Response. An exception
// thrown by the sink aborts the transfer and reaches the caller unchanged.
Response send(const Request& request, const Sink& sink);

// The longest a whole transfer may take (see Request::deadline): `deadline`
// plus `bytes` at `min_rate` bytes per second, never past `ceiling` nor `cap`.
std::chrono::steady_clock::duration
transfer_limit(std::chrono::steady_clock::duration deadline, double min_rate, double bytes,
               std::optional<std::chrono::steady_clock::duration> ceiling,
               std::optional<std::chrono::steady_clock::duration> cap);

// Form encoding of a query (spaces become "+").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// Percent-encodes one path segment.
std::string encode_path_segment(std::string_view segment);

} // namespace kestrune::http
