// What every engine test sets up: the settings file and device record in a
// temporary folder, an output root, and the notifications the engine shows.
#pragma once

#include "engine/engine.hpp"
#include "kestrune/storage.hpp"
#include "settings/settings.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

// Notifications, collected from whichever thread shows them.
class Notes {
  public:
    void add(const std::string& message) {
        const std::lock_guard lock(mutex_);
        notes_.push_back(message);
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        notes_.clear();
    }
    std::vector<std::string> all() const {
        const std::lock_guard lock(mutex_);
        return notes_;
    }
    bool has(const std::string& message) const {
        const auto notes = all();
        return std::find(notes.begin(), notes.end(), message) != notes.end();
    }
    std::string text() const {
        std::string out;
        for (const auto& note : all()) {
            out += "  " + note + "\n";
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> notes_;
};

struct EngineHome {
    TempDir dir{"kestrune-engine-"};
    std::shared_ptr<settings::Settings> settings =
        std::make_shared<settings::Settings>(dir / "desktop.json");
    std::shared_ptr<Notes> notes = std::make_shared<Notes>();

    std::filesystem::path device_file() const { return dir / "device.json"; }
    std::filesystem::path output_root() const { return dir / "out"; }

    // Options pointing the engine at this home and at `api`.
    engine::Engine::Options options(const std::string& api = "http://127.0.0.1:9") const {
        engine::Engine::Options options;
        options.notify = [notes = notes](const std::string& message) { notes->add(message); };
        options.log = [](const std::string&) {};
        options.api = api;
        options.store = TokenStore(device_file());
        options.obs_dir = dir / "obs-studio";
        options.obs_running = [] { return false; };
        return options;
    }

    void link(const json& record) const { TokenStore(device_file()).save(record); }
};

// Asks again every 100 ms until `done` holds or `limit` has passed.
template <typename Check>
bool eventually(Check done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

} // namespace kestrune::testing
