// The re-parks of a retry pass, committed in batches (see deferred_parks.hpp).
#include "kestrune/deferred_parks.hpp"

#include "kestrune/pipeline.hpp"

#include <system_error>
#include <utility>

namespace kestrune {
namespace fs = std::filesystem;

namespace {

bool changed_by_a_re_park(const std::string& key) {
    return key == "tries" || key == "error";
}

// Whether every member of `a` but "tries" and "error" is in `b` with the same value.
bool others_found_in(const json& a, const json& b) {
    for (auto it = a.begin(); it != a.end(); ++it) {
        if (changed_by_a_re_park(it.key())) {
            continue;
        }
        const auto found = b.find(it.key());
        if (found == b.end() || *found != it.value()) {
            return false;
        }
    }
    return true;
}

bool only_tries_and_error_differ(const json& on_disk, const json& job) {
    return on_disk.is_object() && job.is_object() && others_found_in(on_disk, job) &&
           others_found_in(job, on_disk);
}

} // namespace

void DeferredParks::Batch::commit() noexcept {
    try {
        writes.commit();
    } catch (const std::exception& error) {
        try {
            failure = error.what();
        } catch (...) {
        }
    }
    // Their records stay parked (in the new version or, after a failure, the
    // old one), so their lock files are kept for the next pass. Only now may
    // another pass take these jobs.
    for (JobLock& lock : locks) {
        lock.keep_file();
    }
    locks.clear();
}

DeferredParks::DeferredParks(Log log, std::size_t batch_size)
    : log_(std::move(log)), batch_size_(batch_size == 0 ? 1 : batch_size) {}

DeferredParks::~DeferredParks() {
    finish_job();
    commit();
}

void DeferredParks::start_job(fs::path record, json on_disk, JobLock lock) {
    finish_job();
    current_.emplace(CurrentJob{std::move(record), std::move(on_disk), std::move(lock), nullptr});
}

bool DeferredParks::stage(const fs::path& record, const json& job) {
    if (!current_ || current_->staged_in != nullptr || record != current_->record ||
        !only_tries_and_error_differ(current_->on_disk, job)) {
        return false;
    }
    if (!filling_) {
        filling_ = std::make_unique<Batch>();
        // finish_job then needs no memory to keep a lock.
        filling_->locks.reserve(batch_size_);
    }
    filling_->writes.stage(record, dump_line(job), pipeline::previous_record_path(record));
    current_->staged_in = filling_.get();
    return true;
}

void DeferredParks::finish_job() {
    if (!current_) {
        return;
    }
    if (current_->staged_in != nullptr && current_->staged_in == filling_.get()) {
        filling_->locks.push_back(std::move(current_->lock));
    } else if (current_->staged_in != nullptr) {
        // commit() ran while this job was current: its record is in place.
        current_->lock.keep_file();
    }
    current_.reset(); // an unstaged job's lock is let go here
    if (filling_ && filling_->locks.size() >= batch_size_) {
        start_commit();
    }
}

void DeferredParks::start_commit() noexcept {
    if (!filling_) {
        return;
    }
    wait_for_commit();
    committing_ = std::move(filling_);
    try {
        committer_ = std::thread([batch = committing_.get()] { batch->commit(); });
    } catch (const std::system_error&) {
        committing_->commit();
    }
}

void DeferredParks::wait_for_commit() noexcept {
    if (committer_.joinable()) {
        committer_.join();
    }
    if (committing_) {
        if (!committing_->failure.empty()) {
            report(committing_->failure);
        }
        committing_.reset();
    }
}

void DeferredParks::commit() noexcept {
    wait_for_commit();
    if (filling_) {
        // Waited for at once: it needs no thread of its own.
        committing_ = std::move(filling_);
        committing_->commit();
        wait_for_commit();
    }
}

void DeferredParks::report(const std::string& failure) noexcept {
    try {
        if (log_) {
            log_("Kestrune: could not record the tries of the parked jobs: " + failure);
        }
    } catch (...) {
    }
}

} // namespace kestrune
