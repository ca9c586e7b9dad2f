/*
 * Each submitted clip ends in one of two ways: at once on the caller's thread when the settings
 * say instant, or through a queue that worker threads empty, making the videos with make_short.
 * Both report to the store through finish_clip. The mutex guards the queue and the stopping flag
 * but not the video work, so jobs run side by side. A job carries the settings of its submission;
 * only hold is read live.
 */
#include "processor.hpp"

#include "media.hpp"

#include <spdlog/spdlog.h>

namespace refsvc {

namespace fs = std::filesystem;

namespace {

std::string failure_text(const std::string& status) {
    return status == "failed" ? "the service could not make a Short of this clip"
                              : "this clip needs a manual review before it is published";
}

// With caption_text "Goal", part 1 is titled "Goal" and part 2 "Goal (part 2)".
std::string title_of(const Options& opts, int n) {
    return n == 1 ? opts.caption_text : opts.caption_text + " (part " + std::to_string(n) + ")";
}

} // namespace

void Processor::start(int workers) {
    {
        // Cleared before the first thread exists: a worker that still saw the flag from an earlier
        // stop() would return at once.
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    for (int i = 0; i < workers; ++i)
        threads_.emplace_back([this] { work(); });
}

void Processor::submit(const std::string& clip_id) {
    const Options opts = settings_.get();
    const auto clip = store_.clip(clip_id);
    if (!clip)
        return;
    if (opts.instant) {
        finish_instantly(*clip, opts);
        return;
    }
    std::lock_guard lock(mutex_);
    queue_.push_back({clip_id, opts});
    cv_.notify_one();
}

void Processor::poke() {
    // Taking the mutex keeps the notify from falling between a worker's check of hold and its
    // sleep, where the wake-up would be lost.
    std::lock_guard lock(mutex_);
    cv_.notify_all();
}

void Processor::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty())
            return;
        stopping_ = true;
        cv_.notify_all();
    }
    // Joined without the mutex, which the workers need to wake up and see the flag; the queue is
    // cleared only once no worker can take from it.
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    queue_.clear();
}

void Processor::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            // "hold" is read afresh on every wake-up, so a config change releases held clips.
            cv_.wait(lock,
                     [this] { return stopping_ || (!queue_.empty() && !settings_.get().hold); });
            if (stopping_)
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        run(job);
    }
}

// Makes no files: each part points at the upload itself, and captions follow the style alone
// because the sound is not looked at.
void Processor::finish_instantly(const Clip& clip, const Options& opts) {
    if (opts.final_status != "done") {
        store_.finish_clip(clip.id, opts.final_status, failure_text(opts.final_status), {});
        return;
    }
    std::vector<Video> videos;
    for (int n = 1; n <= opts.videos_per_clip; ++n)
        videos.push_back({clip.upload_path, "/files/" + clip.id + "/" + std::to_string(n) + ".mp4",
                          title_of(opts, n), clip.style == "none" ? "none" : "burned"});
    store_.finish_clip(clip.id, "done", "", std::move(videos));
}

void Processor::run(const Job& job) {
    const auto clip = store_.clip(job.clip_id);
    if (!clip)
        return;
    store_.set_clip_status(clip->id, "processing");
    const Options& opts = job.opts;
    if (opts.final_status != "done") {
        store_.finish_clip(clip->id, opts.final_status, failure_text(opts.final_status), {});
        return;
    }
    const fs::path dir = data_dir_ / "made" / clip->id;
    fs::create_directories(dir);
    const bool silent = is_silent(clip->upload_path, clip->keep_last);
    const std::string captions = silent                  ? "skipped_no_speech"
                                 : clip->style == "none" ? "none"
                                                         : "burned";
    const Look look{clip->layout, clip->style, clip->font, clip->position};
    std::vector<Video> videos;
    for (int n = 1; n <= opts.videos_per_clip; ++n) {
        const fs::path out = dir / (std::to_string(n) + ".mp4");
        const std::string caption = captions == "burned" ? title_of(opts, n) : "";
        const MediaResult made =
            make_short(clip->upload_path, out, look, clip->keep_last, caption, dir);
        // One failed part fails the whole clip, with no videos listed even if earlier parts were
        // made.
        if (!made.ok) {
            spdlog::warn("clip {}: {}", clip->id, made.error);
            store_.finish_clip(clip->id, "failed", made.error, {});
            return;
        }
        videos.push_back({out.string(), "/files/" + clip->id + "/" + std::to_string(n) + ".mp4",
                          title_of(opts, n), captions});
    }
    spdlog::info("clip {}: {} video(s) made", clip->id, videos.size());
    store_.finish_clip(clip->id, "done", "", std::move(videos));
}

} // namespace refsvc
