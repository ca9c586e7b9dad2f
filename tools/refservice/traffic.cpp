/*
 * Records incoming requests and uploads, and picks at most one injected fault per request. A fault
 * goes from JSON through from_json and add_fault into a shared list; on_request copies the one
 * that fires into a thread-local slot, where active_fault finds it. Both calls must therefore run
 * on the thread that handles the request, on_request first. Paths under /admin/ are neither
 * counted nor hit by faults. The mutex guards the shared list and counters, but the thread-local
 * slot needs no lock.
 */
#include "traffic.hpp"

#include <stdexcept>

namespace refsvc {

using nlohmann::json;

namespace {

// A copy and not a pointer into the list, so clear_faults() can't pull it away from a request in
// progress.
thread_local std::optional<Fault> tls_fault;

constexpr std::size_t recent_max = 500;

std::uint64_t take_bytes(const json& j, const char* key) {
    const json& v = j.at(key);
    // A non-negative integer may be stored as signed when it was built in C++ and not parsed, so
    // the sign is tested by value.
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0))
        throw std::invalid_argument(std::string(key) + " must be a non-negative integer");
    return v.get<std::uint64_t>();
}

// Only a missing key gives the fallback; 1.5 or "3" throws.
int take_int(const json& j, const char* key, int fallback) {
    if (!j.contains(key))
        return fallback;
    if (!j[key].is_number_integer())
        throw std::invalid_argument(std::string(key) + " must be an integer");
    return j[key].get<int>();
}

bool is_admin(const std::string& path) {
    // Searching backwards from position 0 can match only at the start: "/admin/x" passes, "/admin"
    // doesn't.
    return path.rfind("/admin/", 0) == 0;
}

// Builds an array of [name, value] pairs, since an object would merge repeated names and lose
// their order.
json headers_json(const HeaderList& headers) {
    json out = json::array();
    for (const auto& [name, value] : headers)
        out.push_back({name, value});
    return out;
}

} // namespace

// Checks types while reading and ranges at the end. `id`, `seen` and `fired` are not read from the
// input, and unknown keys are ignored.
Fault Fault::from_json(const json& j) {
    if (!j.is_object())
        throw std::invalid_argument("a fault must be a JSON object");
    Fault f;
    if (!j.contains("path") || !j["path"].is_string())
        throw std::invalid_argument("a fault needs a \"path\"");
    f.path = j["path"].get<std::string>();
    if (j.contains("method")) {
        if (!j["method"].is_string())
            throw std::invalid_argument("method must be a string");
        f.method = j["method"].get<std::string>();
    }
    if (j.contains("prefix")) {
        if (!j["prefix"].is_boolean())
            throw std::invalid_argument("prefix must be a boolean");
        f.prefix = j["prefix"].get<bool>();
    }
    f.skip = take_int(j, "skip", 0);
    f.times = take_int(j, "times", 1);
    f.status = take_int(j, "status", 0);
    f.delay_ms = take_int(j, "delay_ms", 0);
    f.stall_ms = take_int(j, "stall_ms", 0);
    // A string is used as it is; any other JSON value becomes its serialized text, so an object
    // can be given directly as the reply.
    if (j.contains("body"))
        f.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
    if (j.contains("content_type") && j["content_type"].is_string())
        f.content_type = j["content_type"].get<std::string>();
    if (j.contains("stall_after_bytes"))
        f.stall_after = take_bytes(j, "stall_after_bytes");
    if (j.contains("drop_after_stall")) {
        if (!j["drop_after_stall"].is_boolean())
            throw std::invalid_argument("drop_after_stall must be a boolean");
        f.drop_after_stall = j["drop_after_stall"].get<bool>();
    }
    if (j.contains("drop_upload_after_bytes"))
        f.drop_upload_after = take_bytes(j, "drop_upload_after_bytes");
    if (j.contains("drop_download_after_bytes"))
        f.drop_download_after = take_bytes(j, "drop_download_after_bytes");
    if (f.status != 0 && (f.status < 100 || f.status > 599))
        throw std::invalid_argument("status must be an HTTP status");
    if (f.skip < 0 || f.delay_ms < 0 || f.stall_ms < 0)
        throw std::invalid_argument("skip, delay_ms and stall_ms must not be negative");
    // The byte limits count when present, even as 0, so a stall before the first byte is valid.
    // `stall_ms` alone does nothing and isn't enough.
    const bool acts =
        f.status || f.delay_ms || f.stall_after || f.drop_upload_after || f.drop_download_after;
    if (!acts)
        throw std::invalid_argument("a fault needs status, delay_ms, stall_after_bytes, "
                                    "drop_upload_after_bytes or drop_download_after_bytes");
    return f;
}

json Fault::to_json() const {
    json j{{"id", id},         {"method", method},    {"path", path}, {"prefix", prefix},
           {"skip", skip},     {"times", times},      {"seen", seen}, {"fired", fired},
           {"status", status}, {"delay_ms", delay_ms}};
    if (!body.empty())
        j["body"] = body;
    // The stall settings are shown only with the byte count that makes them take effect.
    if (stall_after) {
        j["stall_after_bytes"] = *stall_after;
        j["stall_ms"] = stall_ms;
        j["drop_after_stall"] = drop_after_stall;
    }
    if (drop_upload_after)
        j["drop_upload_after_bytes"] = *drop_upload_after;
    if (drop_download_after)
        j["drop_download_after_bytes"] = *drop_download_after;
    return j;
}

void Traffic::on_request(const httplib::Request& req, const HeaderList& headers) {
    // Threads can serve many requests, so the last one's fault must go first, also before the
    // early return for admin paths.
    tls_fault.reset();
    const std::string key = req.method + " " + req.path;
    const auto q = req.target.find('?');
    const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
    std::lock_guard lock(mutex_);
    if (is_admin(req.path))
        return;
    ++requests_[key];
    if (const Connection* connection = current_connection())
        connections_.insert(connection->serial());
    // Stored per method and path without the query, so a newer request to the same path replaces
    // the older entry.
    last_headers_[key] = headers;
    last_query_[key] = query;
    recent_.push_back({{"method", req.method},
                       {"path", req.path},
                       {"query", query},
                       {"headers", headers_json(headers)}});
    if (recent_.size() > recent_max)
        recent_.pop_front();
    // Faults are tried in the order they were added. One that is still skipping or used up lets
    // later ones have a try, but the first to fire ends the loop, so those behind it don't count
    // this request as seen.
    for (Fault& f : faults_) {
        if (!f.method.empty() && f.method != req.method)
            continue;
        const bool hit = f.prefix ? req.path.rfind(f.path, 0) == 0 : req.path == f.path;
        if (!hit)
            continue;
        ++f.seen;
        // With skip 2 and times 1, requests 1 and 2 pass, the third fires, and from the fourth on
        // `fired` has reached `times`.
        if (f.seen <= f.skip || (f.times >= 0 && f.fired >= f.times))
            continue;
        ++f.fired;
        ++faults_fired_;
        tls_fault = f;
        break;
    }
}

// The pointer stays good until this thread's next on_request.
const Fault* Traffic::active_fault() {
    return tls_fault ? &*tls_fault : nullptr;
}

// Overwrites the id and counters the caller passed in, so a fault always starts unused.
int Traffic::add_fault(Fault f) {
    std::lock_guard lock(mutex_);
    f.id = next_fault_id_++;
    f.seen = 0;
    f.fired = 0;
    faults_.push_back(std::move(f));
    return faults_.back().id;
}

// A request that already has its copy keeps its fault, and the total of fired faults stays.
void Traffic::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

json Traffic::faults_json() const {
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (const Fault& f : faults_)
        out.push_back(f.to_json());
    // This total also covers faults cleared since; it returns to 0 in reset_stats().
    return {{"faults", out}, {"fired", faults_fired_}};
}

void Traffic::count_upload(const std::string& sha256, std::uint64_t bytes, double seconds) {
    std::lock_guard lock(mutex_);
    // Counts per digest, so sending the same content twice shows as 2.
    ++uploads_[sha256];
    upload_bytes_ += bytes;
    last_upload_.emplace(bytes, seconds);
}

json Traffic::stats_json() const {
    std::lock_guard lock(mutex_);
    json headers = json::object();
    for (const auto& [key, list] : last_headers_)
        headers[key] = headers_json(list);
    int upload_total = 0;
    for (const auto& [digest, n] : uploads_)
        upload_total += n;
    json last_upload = nullptr;
    if (last_upload_) {
        const auto [bytes, seconds] = *last_upload_;
        // The rate is in kilobits per second: 250000 bytes in 2 s give 250000 * 8 / 1000 / 2 =
        // 1000. With no measurable time it is null, which avoids dividing by zero.
        last_upload = {{"bytes", bytes},
                       {"seconds", seconds},
                       {"kbps", seconds > 0 ? json(static_cast<double>(bytes) * 8 / 1000 / seconds)
                                            : json(nullptr)}};
    }
    return {{"requests", requests_},
            {"last_upload", last_upload},
            {"last_headers", headers},
            {"last_query", last_query_},
            {"uploads", uploads_},
            {"upload_total", upload_total},
            {"upload_bytes", upload_bytes_},
            {"faults_fired", faults_fired_},
            // How many connections the requests came over.
            {"connections", connections_.size()}};
}

// Oldest first, and at most the last 500 requests.
json Traffic::recent_json() const {
    std::lock_guard lock(mutex_);
    return {{"requests", json(recent_)}};
}

// Leaves the faults with their own `seen` and `fired` counts, so a partly used fault carries on
// where it was.
void Traffic::reset_stats() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    last_headers_.clear();
    last_query_.clear();
    uploads_.clear();
    upload_bytes_ = 0;
    last_upload_.reset();
    faults_fired_ = 0;
    connections_.clear();
    recent_.clear();
}

void Traffic::reset() {
    // Must come before the lock below, because reset_stats() takes the same mutex.
    reset_stats();
    std::lock_guard lock(mutex_);
    faults_.clear();
    next_fault_id_ = 1;
}

} // namespace refsvc
