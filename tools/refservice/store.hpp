// In-memory state of the service: linked devices, pending device codes, accounts
// (monthly use, chat command, chat triggers) and clips. One lock guards it all;
// every call is short and hands out copies.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace refsvc {

// A monotonic clock that tests can move forward, so expiry can be checked without waiting.
class ServiceClock {
  public:
    double now() const;
    void advance(double seconds);
    // Back to the real time (a reset).
    void reset();

  private:
    mutable std::mutex mutex_;
    double offset_ = 0;
};

struct Device {
    std::string token;
    std::string id;
    std::string login;
    std::string name;
    bool revoked = false;

    // The record the client saves as its device file.
    nlohmann::json record() const;
};

enum class CodeState { pending, approved, denied, handed_out };

struct DeviceCode {
    std::string device_code;
    std::string user_code;
    std::string name;
    double issued = 0;
    double expires_at = 0;
    int interval = 5;
    std::optional<double> last_poll;
    CodeState state = CodeState::pending;
    std::string device_id; // set on approval
};

struct ChatCommand {
    std::string command = "!onyx";
    bool enabled = false;
    std::int64_t cooldown_s = 30;
    std::int64_t per_stream_cap = 10;
    bool granted = false;
    std::int64_t stream_count = 0;
};

struct Trigger {
    std::string id;
    std::string by;
    std::string at;
};

struct Account {
    int used_this_month = 0;
    ChatCommand chat;
    std::vector<Trigger> triggers;
};

struct Video {
    std::string file; // path on disk
    std::string url_path;
    std::string title;
    std::string captions;
};

struct Clip {
    std::string id;
    std::string login;
    std::string status = "queued";
    std::string error;
    std::string layout;
    std::string style;
    std::string font;
    std::string position;
    std::string source;
    double duration = 0;
    int keep_last = 0;
    std::string upload_path;
    std::string sha256;
    std::uint64_t bytes = 0;
    std::vector<Video> videos;
};

std::string random_hex(std::size_t bytes);
std::string utc_timestamp();

class Store {
  public:
    explicit Store(ServiceClock& clock) : clock_(clock) {}

    // Devices.
    Device create_device(const std::string& login, const std::string& name);
    std::optional<Device> device_by_token(const std::string& token) const;
    bool revoke_device(const std::string& device_id);
    std::vector<Device> devices() const;

    // Device codes.
    DeviceCode start_code(const std::string& name, int interval, int expires_in);
    enum class PollResult { unknown, pending, slow_down, expired, denied, approved, used };
    struct Poll {
        PollResult result = PollResult::unknown;
        std::optional<Device> device;
    };
    Poll poll_code(const std::string& device_code, bool enforce_interval);
    // Approves or denies a pending, unexpired code; `login` names the account on approval.
    bool decide_code(const std::string& user_code, bool approve, const std::string& login);
    std::optional<DeviceCode> code_by_user_code(const std::string& user_code) const;
    std::vector<DeviceCode> codes() const;

    // Accounts.
    Account account(const std::string& login) const;
    // Counts one use unless the allowance is used up; gives the new count or nothing.
    std::optional<int> use_allowance(const std::string& login, int limit);
    void set_usage(const std::string& login, int used);
    ChatCommand chat(const std::string& login) const;
    void set_chat(const std::string& login, const ChatCommand& chat);
    void grant_chat_all();
    Trigger add_trigger(const std::string& login, const std::string& by);
    std::vector<Trigger> take_triggers(const std::string& login);

    // Clips.
    std::string new_clip_id();
    void put_clip(const Clip& clip);
    std::optional<Clip> clip(const std::string& id) const;
    std::vector<Clip> clips() const;
    void set_clip_status(const std::string& id, const std::string& status,
                         const std::string& error = {});
    void finish_clip(const std::string& id, const std::string& status, const std::string& error,
                     std::vector<Video> videos);
    // Finds the video served at a "/files/..." path.
    std::optional<Video> video_by_url(const std::string& url_path) const;

    // Uploads by an account's idempotency key: the first upload under a key
    // claims it, and once stored names its clip, which a repeat gets back.
    enum class KeyState { fresh, in_flight, known };
    struct KeyClaim {
        KeyState state = KeyState::fresh;
        std::string clip_id; // when known
    };
    // With `look_only`, nothing is claimed.
    KeyClaim claim_upload_key(const std::string& login, const std::string& key,
                              bool look_only = false);
    // The claimed upload's end: its clip, or empty when it was not stored.
    void settle_upload_key(const std::string& login, const std::string& key,
                           const std::string& clip_id);

    // Forgets everything, as at a fresh start.
    void clear();

  private:
    ServiceClock& clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Device> devices_;   // by token
    std::map<std::string, DeviceCode> codes_; // by device code
    std::map<std::string, Account> accounts_; // by login
    std::map<std::string, Clip> clips_;       // by id
    // By login and key: the clip made, or empty while its upload runs.
    std::map<std::pair<std::string, std::string>, std::string> upload_keys_;
    std::uint64_t clip_seq_ = 0;
    std::uint64_t trigger_seq_ = 0;
};

} // namespace refsvc
