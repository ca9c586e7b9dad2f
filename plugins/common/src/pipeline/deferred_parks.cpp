// The re-parks of a retry pass, committed in batches (see deferred_parks.hpp).
#include "kestrune/deferred_parks.hpp"

#include <utility>

namespace kestrune {
namespace fs = std::filesystem;

namespace {

// The record without what a re-park changes.
json without_tries_and_error(json record) {
    record.erase("tries");
    record.erase("error");
    return record;
}

bool only_tries_and_error_differ(const json& on_disk, const json& job) {
    return on_disk.is_object() && job.is_object() &&
           without_tries_and_error(on_disk) == without_tries_and_error(job);
}

} // namespace

DeferredParks::DeferredParks(Log log, std::size_t batch_size)
    : log_(std::move(log)), batch_size_(batch_size == 0 ? 1 : batch_size) {
    // finish_job then never needs memory for a lock it must keep.
    held_.reserve(batch_size_);
}

DeferredParks::~DeferredParks() {
    finish_job();
    commit();
}

void DeferredParks::start_job(fs::path record, json on_disk, JobLock lock) {
    finish_job();
    current_.emplace(CurrentJob{std::move(record), std::move(on_disk), std::move(lock), false});
}

bool DeferredParks::stage(const fs::path& record, const json& job) {
    if (!current_ || current_->staged || record != current_->record ||
        !only_tries_and_error_differ(current_->on_disk, job)) {
        return false;
    }
    writes_.stage(record, dump_line(job));
    current_->staged = true;
    return true;
}

void DeferredParks::finish_job() {
    if (!current_) {
        return;
    }
    if (current_->staged) {
        held_.push_back(std::move(current_->lock));
    }
    current_.reset(); // an unstaged job's lock is let go here
    if (held_.size() >= batch_size_) {
        commit();
    }
}

void DeferredParks::commit() noexcept {
    try {
        writes_.commit();
    } catch (const std::exception& failure) {
        try {
            if (log_) {
                log_(std::string("Kestrune: could not record the tries of the parked jobs: ") +
                     failure.what());
            }
        } catch (...) {
        }
    }
    // Only now may another pass take these jobs.
    held_.clear();
}

} // namespace kestrune
