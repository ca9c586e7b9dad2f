/*
 * Turns new files in Meld's clip folder into uploads, from two sides: a press asks Meld to record
 * and waits for the file, and a regular pass picks up clips saved without a press. Both enter the
 * file in the known list before handing it to a detached upload thread, which keeps a clip one
 * side took from being taken again. One mutex marks a press in progress, another guards the known
 * list.
 */
#include "meld_helper.hpp"

#include "console.hpp"
#include "kestrune/ffmpeg.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrune::meld {

namespace fs = std::filesystem;

namespace {

// A clip Meld saved by itself must keep its size this long before it is taken.
constexpr auto watch_settle = std::chrono::seconds(2);

} // namespace

// `known_` reads `config_`, which is declared earlier in the class and so already filled.
MeldHelper::MeldHelper(std::shared_ptr<const Kestrune> client, Config config)
    : client_(std::move(client)), config_(std::move(config)), known_(snapshot(config_.clips_dir)) {}

void MeldHelper::trigger() {
    // Tries the lock without waiting and keeps it until the press is over, the wait for Meld's
    // file included.
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) {
        say("Kestrune: still saving the previous clip");
        return;
    }
    try {
        // Has to be taken before recording starts; the new clip is found by comparing with it.
        const Snapshot before = snapshot(config_.clips_dir);
        try {
            if (!channel_) {
                auto channel = std::make_unique<MeldChannel>(config_.url);
                channel->connect();
                // Kept only once connected, then reused by later presses. A failure drops it, so
                // the next press connects anew.
                channel_ = std::move(channel);
            }
            channel_->record_clip(config_.seconds);
        } catch (const std::exception& error) {
            channel_.reset();
            say(std::string("Kestrune: couldn't reach Meld's WebSocket (") + error.what() +
                "); press Meld's own clip hotkey, the folder watcher will pick it up");
            return;
        }
        const auto clip = wait_new_clip(config_.clips_dir, before);
        if (!clip) {
            say("Kestrune: no new clip appeared in " + config_.clips_dir.string());
            return;
        }
        std::error_code error;
        const std::uintmax_t size = fs::file_size(*clip, error);
        // Entered while `busy_` is still held, so the next pass already finds it known. The path
        // alone decides that; a size of 0 after an error does no harm.
        add_known(*clip, error ? 0 : size);
        hand_over(*clip);
    } catch (const std::exception& error) {
        say(std::string("Kestrune: ") + error.what());
    }
}

void MeldHelper::watch_pass() {
    {
        // Held just for this check: keeping it through the settling wait would turn away a press
        // as busy.
        const std::unique_lock busy(busy_, std::try_to_lock);
        if (!busy.owns_lock()) {
            return;
        }
    }
    for (const auto& [clip, size] : snapshot(config_.clips_dir)) {
        if (is_known(clip)) {
            continue;
        }
        // The snapshot's size is compared after the wait: a file that grew from 40 to 55 MB is
        // left for the next pass.
        std::this_thread::sleep_for(watch_settle);
        std::error_code error;
        const std::uintmax_t now = fs::file_size(clip, error);
        // Still being written (or gone): look again next pass.
        if (error || now != size || size == 0) {
            continue;
        }
        add_known(clip, size);
        say("Kestrune: new Meld clip " + clip.string());
        hand_over(clip);
    }
}

void MeldHelper::hand_over(const fs::path& clip) {
    // Copies everything it needs, since the thread may outlast the caller. An exception leaving it
    // would end the process, hence the catch.
    std::thread([client = client_, clip, seconds = config_.seconds, prefs = config_.prefs] {
        try {
            client->process(clip, seconds, "meld", prefs, app_ffmpeg());
        } catch (const std::exception& error) {
            say("Kestrune: couldn't make a Short of " + clip.string() + ": " + error.what());
        }
    }).detach();
}

bool MeldHelper::is_known(const fs::path& clip) const {
    const std::lock_guard lock(known_mutex_);
    return known_.contains(clip);
}

void MeldHelper::add_known(const fs::path& clip, std::uintmax_t size) {
    const std::lock_guard lock(known_mutex_);
    known_.insert_or_assign(clip, size);
}

} // namespace kestrune::meld
