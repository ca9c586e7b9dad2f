// The engine's Meld Studio side: the channel, a clip asked of Meld, and the
// folder watch that uploads clips Meld saved on its own.
#include "engine/engine.hpp"
#include "engine/notices.hpp"
#include "kestrune/platform/text_encoding.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace kestrune::engine {

namespace fs = std::filesystem;
using meld::MeldChannel;

std::optional<fs::path> Engine::meld_folder() const {
    const std::string folder = settings_->text("meld_clips_dir");
    std::error_code error;
    if (folder.empty() || !fs::is_directory(platform::utf8_path(folder), error)) {
        return std::nullopt;
    }
    return platform::utf8_path(folder);
}

std::shared_ptr<MeldChannel> Engine::connect_meld() {
    if (auto existing = meld_.load()) {
        return existing;
    }
    auto channel = options_.meld(setting_int("meld_port"));
    std::shared_ptr<MeldChannel> expected;
    if (!meld_.compare_exchange_strong(expected, channel)) {
        channel->close();
        return expected;
    }
    return channel;
}

fs::path Engine::meld_clip() {
    const auto channel = connect_meld();
    const auto folder = meld_folder();
    if (!folder) {
        throw std::runtime_error(std::string(notices::meld_folder_unset));
    }
    const meld::Snapshot before = meld::snapshot(*folder);
    try {
        (void)channel->record_clip(static_cast<double>(setting_int("seconds")));
    } catch (...) {
        auto expected = channel;
        meld_.compare_exchange_strong(expected, nullptr);
        channel->close();
        throw;
    }
    meld::WaitOptions wait;
    wait.sleep = options_.sleep;
    wait.clock = options_.clock;
    const auto clip = meld::wait_new_clip(*folder, before, wait);
    if (!clip) {
        throw std::runtime_error(std::string(notices::no_new_meld_clip) + folder->string());
    }
    {
        // The folder watch must not upload this clip a second time.
        const std::lock_guard lock(watch_mutex_);
        if (known_) {
            std::error_code error;
            const std::uintmax_t size = fs::file_size(*clip, error);
            known_->insert_or_assign(*clip, error ? 0 : size);
        }
    }
    return *clip;
}

std::vector<fs::path> Engine::meld_watch_once() {
    const auto folder = meld_folder();
    if (!folder) {
        return {};
    }
    {
        // Stays out while a "Clip that" runs; does not keep others out.
        const std::unique_lock busy(busy_, std::try_to_lock);
        if (!busy.owns_lock()) {
            return {};
        }
    }
    if (!linked()) {
        return {};
    }
    const meld::Snapshot now = meld::snapshot(*folder);
    std::vector<fs::path> started;
    {
        const std::lock_guard lock(watch_mutex_);
        if (!known_) {
            // Clips that were there before the first pass are never uploaded.
            known_ = now;
            return {};
        }
        meld::Snapshot seen;
        for (const auto& [clip, size] : now) {
            if (known_->contains(clip)) {
                continue;
            }
            seen.emplace(clip, size);
            const auto before = previous_sizes_.find(clip);
            // Still being written, or new at this pass: look again next pass.
            if (before == previous_sizes_.end() || before->second != size || size == 0) {
                continue;
            }
            known_->emplace(clip, size);
            started.push_back(clip);
        }
        previous_sizes_ = std::move(seen);
    }
    const int seconds = std::min(setting_int("seconds"), meld::MELD_MAX_CLIP);
    for (const fs::path& clip : started) {
        // No notification for these: the user did not ask for them here.
        in_background([client = client_, log = options_.log, ffmpeg = ffmpeg_, prefs = prefs(),
                       clip, seconds] {
            try {
                (void)client->process(clip, seconds, "meld", prefs, ffmpeg);
            } catch (const std::exception& error) {
                log("Kestrune: couldn't make a Short of " + clip.string() + ": " + error.what());
            }
        });
    }
    return started;
}

} // namespace kestrune::engine
