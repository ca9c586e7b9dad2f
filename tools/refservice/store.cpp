/*
 * Keeps devices, device codes, accounts, clips and upload keys in maps in memory. Linking a device
 * runs start_code, then decide_code with the short user code, then poll_code with the long device
 * code, which hands the new device over once. An upload claims its key first, and the caller later
 * settles it with a clip id or with nothing. The mutex isn't recursive, so a method must not hold
 * it while calling another one that locks. Code expiry follows ServiceClock, which has its own
 * mutex, while trigger times are real UTC time.
 */
#include "store.hpp"

#include <chrono>
#include <ctime>
#include <openssl/rand.h>
#include <stdexcept>

namespace refsvc {

double ServiceClock::now() const {
    // The steady clock's zero point is arbitrary, so only the difference between two results means
    // anything.
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double>(since).count() + offset_;
}

void ServiceClock::advance(double seconds) {
    std::lock_guard lock(mutex_);
    offset_ += seconds;
}

// Time can step back here: a code issued after advance(600) has 600 s more to live once this has
// run.
void ServiceClock::reset() {
    std::lock_guard lock(mutex_);
    offset_ = 0;
}

nlohmann::json Device::record() const {
    return {{"device_token", token}, {"device_id", id}, {"login", login}, {"name", name}};
}

// Gives two lowercase digits per byte, high half first: 0xa7 becomes "a7", and 20 bytes give 40
// digits.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("no random bytes available");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

std::string utc_timestamp() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills our own struct, while gmtime's shared one could be overwritten by another
    // thread.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

namespace {

// Letters people do not confuse when they type a code from the screen.
std::string make_user_code() {
    static const char alphabet[] = "BCDFGHJKLMNPQRSTVWXZ";
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1)
        throw std::runtime_error("no random bytes available");
    std::string code;
    for (std::size_t i = 0; i < sizeof raw; ++i) {
        if (i == 4)
            code.push_back('-');
        // sizeof counts the closing null byte, so the divisor is 20 letters; a byte of 45 gives
        // index 5, an H.
        code.push_back(alphabet[raw[i] % (sizeof alphabet - 1)]);
    }
    return code;
}

} // namespace

Device Store::create_device(const std::string& login, const std::string& name) {
    Device d{"kd_" + random_hex(20), "dev_" + random_hex(6), login, name, false};
    std::lock_guard lock(mutex_);
    devices_[d.token] = d;
    return d;
}

// A revoked device is still found, with `revoked` set, so the caller must check that flag.
std::optional<Device> Store::device_by_token(const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(token);
    if (it == devices_.end())
        return std::nullopt;
    return it->second;
}

// The map is keyed by token, so finding an id takes a scan. The entry stays in place, and revoking
// it again also gives true.
bool Store::revoke_device(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    for (auto& [token, d] : devices_) {
        if (d.id == device_id) {
            d.revoked = true;
            return true;
        }
    }
    return false;
}

std::vector<Device> Store::devices() const {
    std::lock_guard lock(mutex_);
    std::vector<Device> out;
    for (const auto& [token, d] : devices_)
        out.push_back(d);
    return out;
}

DeviceCode Store::start_code(const std::string& name, int interval, int expires_in) {
    DeviceCode c;
    c.device_code = random_hex(16);
    c.user_code = make_user_code();
    c.name = name;
    // Read before taking the store's lock, so the two mutexes aren't held together.
    c.issued = clock_.now();
    c.expires_at = c.issued + expires_in;
    c.interval = interval;
    std::lock_guard lock(mutex_);
    codes_[c.device_code] = c;
    return c;
}

// Only a pending code can expire or be slowed down; an approved one can still be collected after
// `expires_at`. Codes stay in the map once used, so a later poll gets `used` and not `unknown`.
Store::Poll Store::poll_code(const std::string& device_code, bool enforce_interval) {
    const double now = clock_.now();
    std::lock_guard lock(mutex_);
    const auto it = codes_.find(device_code);
    if (it == codes_.end())
        return {PollResult::unknown, std::nullopt};
    DeviceCode& c = it->second;
    const std::optional<double> previous = c.last_poll;
    // Each poll of a known code restarts the wait, even one that came too early.
    c.last_poll = now;
    switch (c.state) {
    case CodeState::handed_out:
        return {PollResult::used, std::nullopt};
    case CodeState::denied:
        return {PollResult::denied, std::nullopt};
    case CodeState::approved:
        break;
    case CodeState::pending:
        if (now >= c.expires_at)
            return {PollResult::expired, std::nullopt};
        // With interval 5, polls at 100 s and 103 s are 3 s apart: the second gets slow_down and
        // the interval becomes 10. A third at 112 s comes 9 s later and is slowed down too. A
        // first poll has nothing to compare with.
        if (enforce_interval && previous && now - *previous < c.interval) {
            // As in RFC 8628: the client must add 5 s to its interval from now on.
            c.interval += 5;
            return {PollResult::slow_down, std::nullopt};
        }
        return {PollResult::pending, std::nullopt};
    }
    // Changed under the same lock as the state check, so two simultaneous polls can't both receive
    // the device.
    c.state = CodeState::handed_out;
    for (const auto& [token, d] : devices_)
        if (d.id == c.device_id)
            return {PollResult::approved, d};
    return {PollResult::unknown, std::nullopt};
}

bool Store::decide_code(const std::string& user_code, bool approve, const std::string& login) {
    const double now = clock_.now();
    std::string name;
    {
        std::lock_guard lock(mutex_);
        bool found = false;
        for (auto& [dc, c] : codes_) {
            if (c.user_code == user_code && c.state == CodeState::pending && now < c.expires_at) {
                found = true;
                name = c.name;
                if (!approve)
                    c.state = CodeState::denied;
            }
        }
        if (!found)
            return false;
        if (!approve)
            return true;
    }
    // The block above has released the mutex, which create_device takes itself. Creating the
    // device only after a match means a wrong or expired code leaves no stray device.
    const Device d = create_device(login, name);
    std::lock_guard lock(mutex_);
    for (auto& [dc, c] : codes_) {
        // Expiry isn't tested again: the check above, with the time read on entry, decides.
        if (c.user_code == user_code && c.state == CodeState::pending) {
            c.state = CodeState::approved;
            c.device_id = d.id;
        }
    }
    return true;
}

// Finds codes in any state, expired ones too, so the caller must look at `state` and `expires_at`.
std::optional<DeviceCode> Store::code_by_user_code(const std::string& user_code) const {
    std::lock_guard lock(mutex_);
    for (const auto& [dc, c] : codes_)
        if (c.user_code == user_code)
            return c;
    return std::nullopt;
}

std::vector<DeviceCode> Store::codes() const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceCode> out;
    for (const auto& [dc, c] : codes_)
        out.push_back(c);
    return out;
}

// An unknown login gets default values, and no entry is made for it.
Account Store::account(const std::string& login) const {
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(login);
    return it == accounts_.end() ? Account{} : it->second;
}

// Check and count share one lock, so parallel calls can't pass the limit together. With limit 3
// and 2 used it gives 3; the next call gives nothing and leaves the count alone.
std::optional<int> Store::use_allowance(const std::string& login, int limit) {
    std::lock_guard lock(mutex_);
    Account& a = accounts_[login];
    if (a.used_this_month >= limit)
        return std::nullopt;
    return ++a.used_this_month;
}

void Store::set_usage(const std::string& login, int used) {
    std::lock_guard lock(mutex_);
    accounts_[login].used_this_month = used;
}

ChatCommand Store::chat(const std::string& login) const {
    return account(login).chat;
}

void Store::set_chat(const std::string& login, const ChatCommand& chat) {
    std::lock_guard lock(mutex_);
    accounts_[login].chat = chat;
}

void Store::grant_chat_all() {
    std::lock_guard lock(mutex_);
    // This loop creates accounts for device logins that have none yet; the next one reaches
    // accounts without a device.
    for (const auto& [token, d] : devices_)
        accounts_[d.login].chat.granted = true;
    for (auto& [login, a] : accounts_)
        a.chat.granted = true;
}

Trigger Store::add_trigger(const std::string& login, const std::string& by) {
    std::lock_guard lock(mutex_);
    Trigger t{"trg_" + std::to_string(++trigger_seq_), by, utc_timestamp()};
    Account& a = accounts_[login];
    a.triggers.push_back(t);
    // take_triggers doesn't lower this count, so it includes triggers already taken.
    ++a.chat.stream_count;
    return t;
}

std::vector<Trigger> Store::take_triggers(const std::string& login) {
    std::lock_guard lock(mutex_);
    std::vector<Trigger> out;
    // Swapping with an empty list clears the queue in the same step, so each trigger is handed out
    // once.
    out.swap(accounts_[login].triggers);
    return out;
}

// Only makes up the id; clip() finds nothing under it until put_clip.
std::string Store::new_clip_id() {
    std::lock_guard lock(mutex_);
    return "clp_" + std::to_string(++clip_seq_) + "_" + random_hex(4);
}

// An empty key is never tracked and always counts as fresh. After a fresh claim on a real key the
// caller must call settle_upload_key, or repeats get `in_flight` until clear().
Store::KeyClaim Store::claim_upload_key(const std::string& login, const std::string& key,
                                        bool look_only) {
    std::lock_guard lock(mutex_);
    if (key.empty())
        return {KeyState::fresh, {}};
    if (look_only) {
        const auto found = upload_keys_.find({login, key});
        if (found == upload_keys_.end())
            return {KeyState::fresh, {}};
        return {found->second.empty() ? KeyState::in_flight : KeyState::known, found->second};
    }
    // Inserts an empty clip id only if the key is absent. Test and claim are one step, so of two
    // simultaneous uploads just one gets `fresh`.
    const auto [slot, added] = upload_keys_.try_emplace({login, key});
    if (added)
        return {KeyState::fresh, {}};
    if (slot->second.empty())
        return {KeyState::in_flight, {}};
    return {KeyState::known, slot->second};
}

// An empty clip id frees the key, so a retry after a failed upload is fresh again.
void Store::settle_upload_key(const std::string& login, const std::string& key,
                              const std::string& clip_id) {
    std::lock_guard lock(mutex_);
    if (clip_id.empty())
        upload_keys_.erase({login, key});
    else
        upload_keys_[{login, key}] = clip_id;
}

void Store::put_clip(const Clip& clip) {
    std::lock_guard lock(mutex_);
    clips_[clip.id] = clip;
}

std::optional<Clip> Store::clip(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = clips_.find(id);
    if (it == clips_.end())
        return std::nullopt;
    return it->second;
}

std::vector<Clip> Store::clips() const {
    std::lock_guard lock(mutex_);
    std::vector<Clip> out;
    for (const auto& [id, c] : clips_)
        out.push_back(c);
    return out;
}

// An unknown id is ignored, as when clear() ran in the meantime. Leaving out `error` wipes an
// earlier one.
void Store::set_clip_status(const std::string& id, const std::string& status,
                            const std::string& error) {
    std::lock_guard lock(mutex_);
    const auto it = clips_.find(id);
    if (it != clips_.end()) {
        it->second.status = status;
        it->second.error = error;
    }
}

// Videos, error and status change under one lock, so a reader who sees the new status also sees
// its videos.
void Store::finish_clip(const std::string& id, const std::string& status, const std::string& error,
                        std::vector<Video> videos) {
    std::lock_guard lock(mutex_);
    const auto it = clips_.find(id);
    if (it != clips_.end()) {
        it->second.videos = std::move(videos);
        it->second.error = error;
        it->second.status = status;
    }
}

std::optional<Video> Store::video_by_url(const std::string& url_path) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : clips_)
        for (const auto& v : c.videos)
            if (v.url_path == url_path)
                return v;
    return std::nullopt;
}

// Ids count from 1 again, but the clock keeps its offset.
void Store::clear() {
    std::lock_guard lock(mutex_);
    devices_.clear();
    codes_.clear();
    accounts_.clear();
    clips_.clear();
    upload_keys_.clear();
    clip_seq_ = 0;
    trigger_seq_ = 0;
}

} // namespace refsvc
