#pragma once

#include "kestrune/client.hpp"
#include "kestrune/meld/channel.hpp"
#include "kestrune/meld/clip_folder.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace kestrune::meld {

// What the running helper shares between the folder watch (main thread), one
// trigger thread per hotkey press and one upload thread per clip.
class MeldHelper : public std::enable_shared_from_this<MeldHelper> {
  public:
    struct Config {
        std::filesystem::path clips_dir;
        int seconds = 60; // handed to the pipeline as configured, not capped at 90
        std::string url;  // Meld's WebSocket, "ws://host:port"
        Prefs prefs;
    };

    // Takes the known files from the clip folder now, so clips that were
    // there before the helper started are never uploaded.
    MeldHelper(std::shared_ptr<const Kestrune> client, Config config);

    // One hotkey press: asks Meld for a clip and hands the new file over.
    // Only one press runs at a time; another one meanwhile only says so.
    void trigger();

    // One pass over the clip folder for clips Meld saved by itself. Skipped
    // while a press waits for Meld's file.
    void watch_pass();

  private:
    // Runs the clip pipeline on its own thread; nobody waits for it.
    void hand_over(const std::filesystem::path& clip);
    bool is_known(const std::filesystem::path& clip) const;
    void add_known(const std::filesystem::path& clip, std::uintmax_t size);

    std::shared_ptr<const Kestrune> client_;
    Config config_;
    std::mutex busy_;
    std::unique_ptr<MeldChannel> channel_; // used only while `busy_` is held
    mutable std::mutex known_mutex_;
    Snapshot known_;
};

} // namespace kestrune::meld
