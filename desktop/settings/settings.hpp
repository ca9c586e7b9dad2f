#pragma once

#include "kestrune/json_text.hpp"

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune::settings {

// The tray's settings with their defaults, in the order "desktop.json" keeps them.
extern const json DEFAULTS;

// The clip lengths the tray offers, in seconds.
inline constexpr std::array<int, 4> CLIP_LENGTHS{30, 60, 90, 120};

// The tray application's settings file ("desktop.json"), shared by all of its
// threads: each read and each set-and-save happens under one lock.
class Settings {
  public:
    // Loads the file; a missing or broken file leaves the defaults. A broken
    // one is first moved aside to "<name>.bad", so the next save cannot
    // destroy what the user had; nothing else is written.
    explicit Settings(std::filesystem::path path);

    // Where the damaged file found at start was kept; nothing when the file
    // was fine or missing (or could not be moved aside).
    const std::optional<std::filesystem::path>& damaged_copy() const { return damaged_copy_; }

    // The stored value; for a key not in the store, its default, or nothing
    // for a key without one. A key stored as null reads as null.
    std::optional<json> get(const std::string& key) const;

    // Typed reads of keys that have defaults; a stored value of the wrong
    // type reads as the default.
    std::string text(const std::string& key) const;
    long long number(const std::string& key) const;
    bool flag(const std::string& key) const;

    // Merges the members of `values` (an object) and saves the file.
    // "hotkey" is stored in label form and "seconds" clamped to 30..120.
    // Throws HotkeyError for a hotkey that does not parse, before anything
    // changes; a failed save throws after the values have changed.
    void set(const json& values);
    void set(const std::string& key, json value);

    // Writes the whole file at once (temporary file, then rename), readable
    // by its owner only: it holds OBS's websocket password.
    void save() const;

    const std::filesystem::path& path() const { return path_; }

  private:
    void save_locked() const;

    std::filesystem::path path_;
    std::optional<std::filesystem::path> damaged_copy_;
    mutable std::mutex mutex_;
    json values_;
};

} // namespace kestrune::settings
