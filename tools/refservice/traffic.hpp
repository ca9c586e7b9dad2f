// What tests arrange and observe about the traffic: injected faults for chosen
// requests, and counters of what arrived (requests, their headers, uploads by digest).
#pragma once

#include "conn_server.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace refsvc {

struct Fault {
    int id = 0;
    std::string method; // empty: any
    std::string path;
    bool prefix = true;
    int skip = 0;   // matching requests let through before the fault starts
    int times = 1;  // how many matching requests it hits; negative: all of them
    int status = 0; // answer with this status instead of the real handler
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;                         // wait before handling
    std::optional<std::uint64_t> stall_after; // reply body: send this many bytes, then hang
    int stall_ms = 0;
    bool drop_after_stall = false;
    std::optional<std::uint64_t> drop_upload_after;   // stop reading the request body and cut
    std::optional<std::uint64_t> drop_download_after; // cut the reply body after this many bytes

    int seen = 0;
    int fired = 0;

    static Fault from_json(const nlohmann::json& j); // throws std::invalid_argument
    nlohmann::json to_json() const;
};

class Traffic {
  public:
    // Called once per request when its headers are in: counts it and picks its fault.
    void on_request(const httplib::Request& req, const HeaderList& headers);
    // The fault picked for the request this thread handles, if any.
    static const Fault* active_fault();

    int add_fault(Fault f);
    void clear_faults();
    nlohmann::json faults_json() const;

    // `seconds`: from the upload's headers to its body's last byte.
    void count_upload(const std::string& sha256, std::uint64_t bytes, double seconds);
    nlohmann::json stats_json() const;
    nlohmann::json recent_json() const;
    void reset_stats();
    // No faults and zeroed counters, fault ids from 1 again: as at a fresh start.
    void reset();

  private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    int next_fault_id_ = 1;
    int faults_fired_ = 0;
    std::map<std::string, int> requests_;
    std::map<std::string, HeaderList> last_headers_;
    std::map<std::string, std::string> last_query_;
    std::map<std::string, int> uploads_;
    std::uint64_t upload_bytes_ = 0;
    // The last complete upload's body: its size and how long it took to
    // arrive, so tests can check the rate a client sends at.
    std::optional<std::pair<std::uint64_t, double>> last_upload_;
    std::set<std::uint64_t> connections_;
    std::deque<nlohmann::json> recent_;
};

} // namespace refsvc
