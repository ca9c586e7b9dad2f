/*
 * Settles how a client reaches its service: base address, linked device's bearer token, pacing and
 * clock, and the folder tree for clips. The constructor fixes the settings once, and later calls
 * read them. Each request passes through authorize(), which fills in the token at once or, when
 * the credential store must be asked, hands the request a future to wait on. read_token_ahead()
 * can start that slow read earlier; the two meet in the mutex-guarded TokenAhead. The folder
 * methods compute their paths from root_ on each call and, except for pending_path(), create what
 * they return.
 */
#include "kestrune/client.hpp"

#include "kestrune/errors.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/folders.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "kestrune/version.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

namespace kestrune {
namespace fs = std::filesystem;

// The environment is read on the first call only, so a later change of KESTRUNE_API has no effect
// in a running process.
const std::string& default_api() {
    static const std::string api = platform::env("KESTRUNE_API").value_or("https://kestrune.com");
    return api;
}

json Prefs::to_json() const {
    json object = json::object();
    const std::pair<const char*, const std::string*> fields[] = {
        {"layout", &layout},
        {"style", &style},
        {"font", &font},
        {"caption_position", &caption_position}};
    // Empty fields are left out, so with all four empty the result is {} rather than null.
    for (const auto& [key, value] : fields) {
        if (!value->empty()) {
            object[key] = *value;
        }
    }
    return object;
}

Prefs Prefs::from_json(const json& object) {
    Prefs prefs;
    if (!object.is_object()) {
        return prefs;
    }
    prefs.layout = text_or(object, "layout");
    prefs.style = text_or(object, "style");
    prefs.font = text_or(object, "font");
    prefs.caption_position = text_or(object, "caption_position");
    return prefs;
}

namespace {

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

} // namespace

Kestrune::Kestrune() : Kestrune(Options{}) {}

// The slot between read_token_ahead() and authorize(). `token` is set from the moment a read
// begins until a request takes it; hold the mutex to touch it.
struct Kestrune::TokenAhead {
    std::mutex mutex;
    std::optional<std::shared_future<std::string>> token;
};

Kestrune::Kestrune(Options options)
    : api_(strip_trailing_slashes(options.api.value_or(default_api()))),
      store_(options.store ? std::move(*options.store) : TokenStore()),
      root_(options.root.value_or(platform::home_dir() / "Videos")), log_(std::move(options.log)),
      source_(std::move(options.source)), ahead_(std::make_shared<TokenAhead>()) {
    // log() calls log_ unchecked, and calling an empty std::function throws, so a default is put
    // in here.
    if (!log_) {
        log_ = [](const std::string& line) { std::cout << line << std::endl; };
    }
    set_time({}, {});
}

void Kestrune::log(const std::string& line) const {
    log_(line);
}

// No value lifts the cap, but zero does not: it is raised to MIN_UPLOAD_KBPS like any other value
// below it.
void Kestrune::set_upload_kbps(std::optional<std::uint64_t> kbps) {
    // Past 10 Gbit/s a cap caps nothing; the bound also keeps the byte rate in range.
    constexpr std::uint64_t most = 10'000'000;
    upload_kbps_ = kbps ? std::optional(std::clamp(*kbps, MIN_UPLOAD_KBPS, most)) : std::nullopt;
}

void Kestrune::progress(const std::string& stage, std::optional<int> percent) const {
    if (progress_) {
        progress_(stage, percent);
    }
}

// Each function is replaced on its own, an empty one by the real thing, so sleep_ and clock_ can
// always be called. The default clock counts seconds from an arbitrary start and ignores changes
// to the system time: only differences between two readings mean anything.
void Kestrune::set_time(SleepFn sleep, ClockFn clock) {
    sleep_ = sleep ? std::move(sleep) : [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    clock_ = clock ? std::move(clock) : [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
}

std::string Kestrune::user_agent() const {
    return std::string("kestrune-addon/") + VERSION + " (" + source_ + ")";
}

std::string Kestrune::absolute(const std::string& url) const {
    return !url.empty() && url.front() == '/' ? api_ + url : url;
}

namespace {

// Being unlinked is reported as a 401 ApiError before anything is sent, so callers can handle it
// like a refusal by the service.
std::string bearer_of(const std::optional<DeviceRecord>& record) {
    if (!record) {
        throw ApiError(401, json{{"error", "not linked"}, {"relink", true}});
    }
    // load() only gives records whose token is a valid header value.
    return "Bearer " + text_or(*record, "device_token");
}

} // namespace

std::string Kestrune::bearer() const {
    return bearer_of(store_.load());
}

// Only the flag matters here, not the record: a token that is already at hand needs no thread. A
// read that is waiting to be taken is not started twice.
void Kestrune::read_token_ahead() const {
    bool asks_keyring = false;
    (void)store_.load_at_hand(asks_keyring);
    const std::lock_guard lock(ahead_->mutex);
    if (!asks_keyring || ahead_->token) {
        return;
    }
    try {
        // A copy of the store (copies share its cache): the read may outlive this client.
        ahead_->token = std::async(std::launch::async, [store = store_] {
                            // An exception, such as the 401 for an unlinked device, is stored in
                            // the future and thrown to whoever calls get().
                            return bearer_of(store.load());
                        }).share();
    } catch (const std::system_error&) {
        // No thread to spare: the first request reads it.
    }
}

void Kestrune::authorize(http::Request& request) const {
    auto slot = std::find_if(request.headers.begin(), request.headers.end(),
                             [](const auto& header) { return header.first == "Authorization"; });
    // The slot is created even when the value comes later, so each path below can assign through
    // the iterator.
    if (slot == request.headers.end()) {
        slot = request.headers.emplace(slot, "Authorization", "");
    }
    bool asks_keyring = false;
    const std::optional<DeviceRecord> record = store_.load_at_hand(asks_keyring);
    if (asks_keyring) {
        // The token is read on another thread while the request connects:
        // the one read_token_ahead began, taken once (a failed read is not
        // kept for later requests), or a new one.
        std::optional<std::shared_future<std::string>> ahead;
        {
            // The lock covers the swap alone, so no thread is started and no token awaited while
            // it is held. Two requests at once cannot both take the same read.
            const std::lock_guard lock(ahead_->mutex);
            ahead.swap(ahead_->token);
        }
        try {
            // A new read runs on this client's own store, so the client must outlive it, unlike
            // the copy used in read_token_ahead().
            request.late_header = http::Request::LateHeader{
                "Authorization", ahead ? std::move(*ahead) : std::async(std::launch::async, [this] {
                                                                 return bearer();
                                                             }).share()};
            return;
        } catch (const std::system_error&) {
            // No thread to spare: read it here.
            slot->second = bearer();
            return;
        }
    }
    // An unlinked device throws from here directly, whereas on the late path the same error
    // surfaces through the future.
    slot->second = bearer_of(record);
}

OutputDirs Kestrune::dirs() const {
    const fs::path base = root_ / "Kestrune";
    OutputDirs out{base / "raw", base / "formatted", base / "pending"};
    for (const fs::path* dir : {&out.raw, &out.formatted, &out.pending}) {
        fs::create_directories(*dir);
    }
    return out;
}

// Computes the path without touching the disk; pending_dir() is the one that creates it.
fs::path Kestrune::pending_path() const {
    return root_ / "Kestrune" / "pending";
}

fs::path Kestrune::pending_dir() const {
    fs::path pending = pending_path();
    fs::create_directories(pending);
    return pending;
}

fs::path Kestrune::meta_dir() const {
    const fs::path base = root_ / "Kestrune";
    const fs::path meta = base / ".kestrune";
    fs::create_directories(meta);
    try {
        platform::hide_folder(meta);
    } catch (const std::exception&) {
        // Hiding is cosmetic; a failure never stops the caller.
    }
    // Sidecar files found beside the formatted clips are moved to the metadata folder on each
    // call. A missing "formatted" folder is no error, and a file that cannot be moved stays where
    // it is until the next call tries again.
    std::error_code error;
    const fs::path formatted = base / "formatted";
    if (fs::is_directory(formatted, error)) {
        for (const auto& entry : fs::directory_iterator(formatted, error)) {
            const std::string name = platform::utf8_text(entry.path().filename());
            // The match is case-sensitive: "clip.json" moves, "clip.JSON" stays.
            if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
                std::error_code ignored;
                fs::rename(entry.path(), meta / entry.path().filename(), ignored);
            }
        }
    }
    return meta;
}

} // namespace kestrune
