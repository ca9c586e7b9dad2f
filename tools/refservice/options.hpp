// Settings of the reference service: set from the command line at start and,
// for everything but the listening socket, changeable at run time over /admin/config.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace refsvc {

struct Options {
    // Fixed once the service runs.
    std::string host = "127.0.0.1";
    int port = 0;
    bool https = false;
    std::filesystem::path tls_dir;
    int plain_port = -1; // with https: a second, plain listener over the same state; -1: none
    std::filesystem::path data_dir;
    int workers = 2;
    bool verbose = false;

    // Device linking.
    bool auto_approve = false;
    int device_interval = 5;
    int device_expires_in = 900;
    bool slow_down = false; // answer "slow_down" to polls closer together than the interval
    std::string login = "streamer";

    // Account.
    std::uint64_t max_bytes = 99614720;
    int monthly_limit = 100;
    std::vector<std::string> layouts{"vtuber-bubble", "vtuber", "facecam", "podcast", "gameplay"};
    std::vector<std::string> styles{"onyx", "neon", "clean", "meme", "none"};
    std::vector<std::string> fonts{"bebas", "montserrat", "inter", "bangers"};
    std::string default_layout = "vtuber-bubble";
    std::string default_style = "onyx";
    std::string default_font = "bebas";

    // Processing.
    int videos_per_clip = 1;
    std::string final_status = "done";
    bool instant = false;
    bool hold = false; // keep new clips "queued" until released
    std::string caption_text = "Clip that!";
    bool absolute_urls = false;

    // Latest desktop version and its installer.
    std::string latest_version = "1.0.6";
    std::string latest_notes = "Bug fixes and improvements.";
    std::filesystem::path installer;
    std::uint64_t installer_size = 65536;
    std::string installer_sha256; // published digest override; empty: the file's real digest
    std::string installer_url;    // published URL override; empty: this server's own file
    bool absolute_installer_url = false;
    bool installer_chunked = false;

    nlohmann::json to_json() const;
};

// Raised for a run-time change that names an unknown setting or a value of the wrong kind.
class OptionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Applies a JSON object of settings to `opts`; all or nothing.
void apply_json(Options& opts, const nlohmann::json& patch);

// Checks values that would leave the service in a state it cannot serve.
void validate(const Options& opts);

// Thread-safe holder: readers take a copy, so a change never tears a request.
class Settings {
  public:
    explicit Settings(Options initial) : opts_(std::move(initial)) {}
    Options get() const {
        std::lock_guard lock(mutex_);
        return opts_;
    }
    Options patch(const nlohmann::json& patch) {
        std::lock_guard lock(mutex_);
        Options next = opts_;
        apply_json(next, patch);
        validate(next);
        opts_ = std::move(next);
        return opts_;
    }
    // Takes checked options as a whole (a reset).
    void replace(Options next) {
        std::lock_guard lock(mutex_);
        opts_ = std::move(next);
    }

  private:
    mutable std::mutex mutex_;
    Options opts_;
};

} // namespace refsvc
