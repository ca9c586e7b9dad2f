// The HTTP client: libcurl with OpenSSL behind a small blocking interface.
#include "kestrune/http.hpp"

#include "curl_api.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/folders.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
struct FileDeleter {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return iequals(header.first, name); });
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
    CURL* handle = nullptr;
    const Sink* sink = nullptr;
    Response response;
    bool head_delivered = false;
    bool is_file = false;
    std::exception_ptr failure;
    std::FILE* upload = nullptr;

    // The per-read limit: the longest silence in either direction.
    std::chrono::steady_clock::duration idle_limit{};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    bool stalled = false;

    // The whole transfer's limit (see Request::deadline).
    std::optional<std::chrono::steady_clock::duration> deadline;
    double min_rate = 0;
    std::optional<std::chrono::steady_clock::duration> ceiling;
    std::optional<std::chrono::steady_clock::duration> deadline_cap;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool past_deadline = false;

    std::size_t max_body = Request::DEFAULT_MAX_BODY;
    bool body_cut = false;

    // The request's late header: its value goes into `late_line`, which
    // `late_node` of the header list points at.
    const Request::LateHeader* late = nullptr;
    std::string* late_line = nullptr;
    curl_slist* late_node = nullptr;
    bool late_value_pending = false;

    // Request::on_sent, until it has run.
    const std::function<void()>* on_sent = nullptr;
    // Request::on_upload_progress, when it has one.
    const std::function<void(std::uint64_t, std::uint64_t)>* on_upload_progress = nullptr;

    void deliver_head() {
        if (head_delivered) {
            return;
        }
        head_delivered = true;
        long code = 0;
        curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        response.status = is_file && code == 0 ? 200 : static_cast<int>(code);
        if (!has_header(response.headers, "Content-Length")) {
            curl_off_t length = -1;
            curl().easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (is_file && length >= 0) {
                response.headers.emplace_back("Content-Length", std::to_string(length));
            }
        }
        if (sink != nullptr && sink->on_head) {
            sink->on_head(response);
        }
    }
};

// No reply this program reads has more; libcurl bounds each header's size.
constexpr std::size_t max_headers = 200;

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: redirects and interim replies start over.
        transfer->response.headers.clear();
    } else if (transfer->response.headers.size() >= max_headers) {
        return 0; // a reply that never ends its head
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->response.headers.emplace_back(trim(line.substr(0, colon)),
                                                trim(line.substr(colon + 1)));
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view chunk(data, size * count);
    try {
        transfer->deliver_head();
        if (transfer->sink != nullptr) {
            if (transfer->sink->on_data) {
                transfer->sink->on_data(chunk);
            }
        } else {
            std::string& body = transfer->response.body;
            if (body.size() + chunk.size() > transfer->max_body) {
                if (transfer->response.status < 400) {
                    throw DecodeError("the service sent a reply over " +
                                      std::to_string(transfer->max_body / 1024) + " KiB");
                }
                // An error status is only read for its message: keep the start.
                body.append(chunk.substr(0, transfer->max_body - body.size()));
                transfer->body_cut = true;
                return 0;
            }
            body.append(chunk);
        }
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;
    }
    return chunk.size();
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t n = std::fread(buffer, 1, size * count, transfer->upload);
    if (n == 0 && std::ferror(transfer->upload) != 0) {
        return CURL_READFUNC_ABORT;
    }
    return n;
}

// A reused connection that turns out closed after part of the body went out
// is retried on a new one, from the start of the file.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* transfer = static_cast<Transfer*>(user);
    return std::fseek(transfer->upload, static_cast<long>(offset), origin) == 0
               ? CURL_SEEKFUNC_OK
               : CURL_SEEKFUNC_CANTSEEK;
}

// How long a made connection waits for a late header's value. A token read
// takes milliseconds; a locked keyring's prompt can take a minute, through
// which the service need not keep an idle connection, so then the request
// starts again once the value is there.
constexpr std::chrono::seconds late_header_wait{2};

// Runs once the connection is made (or its reuse confirmed), before the
// request is written from the header list.
int on_prerequest(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::shared_future<std::string>& value = transfer->late->value;
    if (value.wait_for(late_header_wait) != std::future_status::ready) {
        transfer->late_value_pending = true;
        return CURL_PREREQFUNC_ABORT;
    }
    try {
        *transfer->late_line = transfer->late->name + ": " + value.get();
        transfer->late_node->data = transfer->late_line->data();
    } catch (...) {
        transfer->failure = std::current_exception();
        return CURL_PREREQFUNC_ABORT;
    }
    // The wait was ours, not a silence of the service.
    transfer->last_activity = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

// The request with its late header's value in place: for a library without
// the pre-request callback, or once the value came too late to wait for.
Request with_late_value(const Request& request) {
    Request ready = request;
    ready.late_header.reset();
    std::string value = request.late_header->value.get();
    const auto slot =
        std::find_if(ready.headers.begin(), ready.headers.end(), [&](const auto& header) {
            return iequals(header.first, request.late_header->name);
        });
    if (slot != ready.headers.end()) {
        slot->second = std::move(value);
    } else {
        ready.headers.emplace_back(request.late_header->name, std::move(value));
    }
    return ready;
}

// libcurl's own low-speed check averages over several seconds; this watches
// for a silence longer than the time-out, which is what a read limit means.
int on_progress(void* user, curl_off_t down_total, curl_off_t down, curl_off_t up_total,
                curl_off_t up) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (transfer->deadline) {
        // A reply read into memory is never longer than its cap, whatever it declares.
        const curl_off_t reply =
            transfer->sink != nullptr
                ? down_total
                : std::min<curl_off_t>(down_total, static_cast<curl_off_t>(transfer->max_body));
        const auto limit = transfer_limit(*transfer->deadline, transfer->min_rate,
                                          static_cast<double>(std::max(reply, up_total)),
                                          transfer->ceiling, transfer->deadline_cap);
        if (now - transfer->started > limit) {
            transfer->past_deadline = true;
            return 1;
        }
    }
    if (down != transfer->last_down || up != transfer->last_up) {
        transfer->last_down = down;
        transfer->last_up = up;
        transfer->last_activity = now;
        if (transfer->on_upload_progress != nullptr && up_total > 0 && up >= 0) {
            try {
                (*transfer->on_upload_progress)(static_cast<std::uint64_t>(up),
                                                static_cast<std::uint64_t>(up_total));
            } catch (...) {
                // A report that fails leaves the transfer as it is.
            }
        }
        if (transfer->on_sent != nullptr && up_total > 0 && up == up_total) {
            try {
                (*std::exchange(transfer->on_sent, nullptr))();
            } catch (...) {
                transfer->failure = std::current_exception();
                return 1;
            }
            // The caller's work was not a silence of the service.
            transfer->last_activity = std::chrono::steady_clock::now();
        }
        return 0;
    }
    if (now - transfer->last_activity > transfer->idle_limit) {
        transfer->stalled = true;
        return 1;
    }
    return 0;
}

// A test setting: the most seconds any whole transfer may take.
std::optional<std::chrono::steady_clock::duration> deadline_cap() {
    const auto text = platform::env("KESTRUNE_DEADLINE_S");
    if (!text) {
        return std::nullopt;
    }
    int seconds = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    if (error != std::errc() || end != text->data() + text->size() || seconds <= 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(seconds);
}

// KESTRUNE_TEST_READ_LIMIT (whole seconds, at least 1) caps every request's
// connect and read limit, so tests of a service that never answers finish
// in seconds instead of minutes.
std::chrono::seconds read_limit(std::chrono::seconds asked) {
    static const std::optional<long> cap = []() -> std::optional<long> {
        const auto text = platform::env("KESTRUNE_TEST_READ_LIMIT");
        if (!text) {
            return std::nullopt;
        }
        char* end = nullptr;
        const long value = std::strtol(text->c_str(), &end, 10);
        return end != text->c_str() && *end == '\0' && value >= 1 ? std::optional<long>(value)
                                                                  : std::nullopt;
    }();
    return cap ? std::min(asked, std::chrono::seconds(*cap)) : asked;
}

[[noreturn]] void throw_transport(CURLcode code, const char* detail) {
    const std::string message = std::string(curl().easy_strerror(code)) +
                                (*detail != '\0' ? std::string(": ") + detail : "");
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        throw TimeoutError(message);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        throw TransportError(TransportKind::dns, message);
    case CURLE_COULDNT_CONNECT:
        throw TransportError(TransportKind::refused, message);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        throw TransportError(TransportKind::tls, message);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_WEIRD_SERVER_REPLY:
        throw TransportError(TransportKind::protocol, message);
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_READ_ERROR:
        throw TransportError(TransportKind::file, message);
    default:
        throw TransportError(TransportKind::network, message);
    }
}

} // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
    const auto value = header("Content-Length");
    if (!value) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const char* end = value->data() + value->size();
    const auto [stop, error] = std::from_chars(value->data(), end, length);
    return error == std::errc() && stop == end ? std::optional(length) : std::nullopt;
}

namespace {

thread_local Session* innermost_session = nullptr;

// A Session's handle keeps its connections between requests, but no option of
// one request may reach the next (nor a pointer into its finished transfer):
// reset on the way out, whatever way that is.
struct SharedHandleReset {
    CURL* handle = nullptr;
    ~SharedHandleReset() {
        if (handle != nullptr) {
            curl().easy_reset(handle);
        }
    }
};

} // namespace

Session::Session() : outer_(innermost_session) {
    innermost_session = this;
}

Session::~Session() {
    innermost_session = outer_;
    if (handle_ != nullptr) {
        curl().easy_cleanup(static_cast<CURL*>(handle_));
    }
}

void* Session::current_handle() {
    Session* session = innermost_session;
    if (session == nullptr) {
        return nullptr;
    }
    if (session->handle_ == nullptr) {
        session->handle_ = curl().easy_init();
    }
    return session->handle_;
}

namespace {

// Sets an option a safety rule rests on (allowed protocols, TLS checks, the
// CA bundle, limits): when libcurl does not take it (an older library, a
// build without that feature), nothing is sent.
template <typename Value>
void require_option(CURL* handle, CURLoption option, Value value, const char* name) {
    const CURLcode code = curl().easy_setopt(handle, option, value);
    if (code != CURLE_OK) {
        throw TransportError(TransportKind::protocol, std::string("libcurl refused ") + name +
                                                          " (" + curl().easy_strerror(code) +
                                                          "); nothing was sent");
    }
}

#define KESTRUNE_REQUIRE_OPTION(handle, option, value)                                             \
    require_option(handle, option, value, #option)

Response perform(const Request& request, const Sink* sink) {
    const CurlApi& api = curl();
    std::unique_ptr<CURL, EasyDeleter> easy;
    SharedHandleReset reset_after;
    CURL* handle = static_cast<CURL*>(Session::current_handle());
    if (handle != nullptr) {
        api.easy_reset(handle);
        reset_after.handle = handle;
    } else {
        easy.reset(api.easy_init());
        handle = easy.get();
    }
    if (handle == nullptr) {
        throw TransportError(TransportKind::network, "cannot start an HTTP client");
    }
    Transfer transfer;
    transfer.handle = handle;
    transfer.sink = sink;
    transfer.is_file = request.url.rfind("file:", 0) == 0;
    if (transfer.is_file && !request.allow_file_urls) {
        throw TransportError(TransportKind::protocol, "unsupported URL scheme: " + request.url);
    }

    char error_text[CURL_ERROR_SIZE] = {};
    api.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_URL, request.url.c_str());
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_PROTOCOLS_STR,
                            request.allow_file_urls ? "http,https,file" : "http,https");
    // A redirect never leaves https for plain http.
    const bool secure = request.url.rfind("https://", 0) == 0;
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_MAXREDIRS, 10L);
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto ca = platform::env("KESTRUNE_CA_BUNDLE")) {
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_CAINFO, ca->c_str());
    }
    const std::chrono::seconds limit = read_limit(request.timeout);
    const long timeout = static_cast<long>(limit.count());
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_CONNECTTIMEOUT, timeout);
    transfer.idle_limit = limit;
    if (request.deadline) {
        transfer.deadline = *request.deadline;
        transfer.min_rate = request.min_rate;
        transfer.ceiling = request.ceiling;
        transfer.deadline_cap = deadline_cap();
    }
    transfer.max_body = request.max_body;
    if (request.max_send_rate) {
        // A cap the caller asked for must hold, or the upload competes with a
        // live stream for the uplink.
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_MAX_SEND_SPEED_LARGE,
                                static_cast<curl_off_t>(*request.max_send_rate));
    }
    // The progress callback carries the silence and deadline checks.
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_NOPROGRESS, 0L);
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_XFERINFODATA, &transfer);
    api.easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(request.chunk_size));
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_HEADERFUNCTION, on_header);
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_HEADERDATA, &transfer);
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_WRITEFUNCTION, on_body);
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_WRITEDATA, &transfer);

    // Opened before the header lines are made: its size is their Content-Length.
    std::unique_ptr<std::FILE, FileDeleter> upload;
    curl_off_t upload_size = 0;
    if (request.body_file) {
        upload.reset(platform::open_for_reading(*request.body_file));
        if (!upload) {
            throw std::filesystem::filesystem_error(
                "cannot open upload", *request.body_file,
                std::error_code(errno, std::generic_category()));
        }
        upload_size =
            static_cast<curl_off_t>(platform::size_of_open(upload.get(), *request.body_file));
    }

    // The header list is ours: libcurl reads it when it writes the request,
    // after the pre-request callback has put a late header's value in.
    std::vector<std::string> lines;
    lines.reserve(request.headers.size() + 3);
    std::size_t late_index = std::string::npos;
    for (const auto& [name, value] : request.headers) {
        if (request.late_header && late_index == std::string::npos &&
            iequals(name, request.late_header->name)) {
            late_index = lines.size();
        }
        lines.push_back(
            name + ": " +
            (upload && iequals(name, "Content-Length") ? std::to_string(upload_size) : value));
    }
    if (request.late_header && late_index == std::string::npos) {
        late_index = lines.size();
        lines.push_back(request.late_header->name + ":");
    }
    // No interim 100-continue round trip, and no headers of curl's own in
    // between ours.
    lines.emplace_back("Expect:");
    if (!has_header(request.headers, "Accept")) {
        lines.emplace_back("Accept:");
    }
    std::vector<curl_slist> header_list(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        header_list[i].data = lines[i].data();
        header_list[i].next = i + 1 < lines.size() ? &header_list[i + 1] : nullptr;
    }
    KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_HTTPHEADER, header_list.data());
    if (request.late_header) {
        if (api.easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_prerequest) != CURLE_OK ||
            api.easy_setopt(handle, CURLOPT_PREREQDATA, &transfer) != CURLE_OK) {
            return perform(with_late_value(request), sink);
        }
        transfer.late = &*request.late_header;
        transfer.late_line = &lines[late_index];
        transfer.late_node = &header_list[late_index];
    }

    if (request.on_sent && (upload || request.body)) {
        transfer.on_sent = &request.on_sent;
    }
    if (request.on_upload_progress && (upload || request.body)) {
        transfer.on_upload_progress = &request.on_upload_progress;
    }
    // A body option that does not take would send a request other than the
    // one asked for (a GET instead of a POST, a body cut or missing).
    if (upload) {
        transfer.upload = upload.get();
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_POST, 1L);
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_READFUNCTION, on_read);
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_READDATA, &transfer);
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_SEEKFUNCTION, on_seek);
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_SEEKDATA, &transfer);
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_POSTFIELDSIZE_LARGE, upload_size);
        api.easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(BUFFER_BYTES));
    } else if (request.body) {
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_POST, 1L);
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_POSTFIELDS, request.body->data());
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(request.body->size()));
    }
    if (request.method != "GET" && request.method != "POST") {
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "POST" && !request.body && !request.body_file) {
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_POST, 1L);
        KESTRUNE_REQUIRE_OPTION(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }

    const CURLcode result = api.easy_perform(handle);
    if (transfer.failure) {
        std::rethrow_exception(transfer.failure);
    }
    if (transfer.late_value_pending) {
        return perform(with_late_value(request), sink);
    }
    if (transfer.stalled) {
        throw TimeoutError("no data for " + std::to_string(timeout) + " s");
    }
    if (transfer.past_deadline) {
        throw TimeoutError("the reply took longer than its deadline");
    }
    if (result != CURLE_OK && !transfer.body_cut) {
        throw_transport(result, error_text);
    }
    transfer.deliver_head();
    return std::move(transfer.response);
}

} // namespace

void preload() noexcept {
    try {
        curl();
    } catch (const std::exception&) {
        // The request that needs libcurl reports it.
    }
}

Response send(const Request& request) {
    return perform(request, nullptr);
}

std::chrono::steady_clock::duration
transfer_limit(std::chrono::steady_clock::duration deadline, double min_rate, double bytes,
               std::optional<std::chrono::steady_clock::duration> ceiling,
               std::optional<std::chrono::steady_clock::duration> cap) {
    using duration = std::chrono::steady_clock::duration;
    duration limit = deadline;
    if (min_rate > 0 && bytes > 0) {
        // In double first: 10^12 bytes at a slow rate overflows the tick count.
        const double extra = bytes / min_rate;
        const double room = std::chrono::duration<double>(duration::max() - limit).count();
        limit = extra >= room ? duration::max()
                              : limit + std::chrono::duration_cast<duration>(
                                            std::chrono::duration<double>(extra));
    }
    if (ceiling) {
        limit = std::min(limit, *ceiling);
    }
    if (cap) {
        limit = std::min(limit, *cap);
    }
    return limit;
}

Response send(const Request& request, const Sink& sink) {
    return perform(request, &sink);
}

namespace {

void percent_encode(std::string& out, std::string_view text, bool plus_for_space) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ' && plus_for_space) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
}

} // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) {
            out += '&';
        }
        percent_encode(out, key, true);
        out += '=';
        percent_encode(out, value, true);
    }
    return out;
}

std::string encode_path_segment(std::string_view segment) {
    // "." and ".." would be read as dot segments and move the request elsewhere.
    if (segment == "." || segment == "..") {
        return segment.size() == 1 ? "%2E" : "%2E%2E";
    }
    std::string out;
    percent_encode(out, segment, false);
    return out;
}

} // namespace kestrune::http
