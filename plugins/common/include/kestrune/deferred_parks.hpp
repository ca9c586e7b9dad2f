#pragma once

#include "kestrune/job_lock.hpp"
#include "kestrune/json_text.hpp"
#include "kestrune/platform/batched_replace.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// The re-parks of one retry pass, written in batches. A job that fails again
// changes only "tries" and "error" of a record that is already on the disk,
// so its new record need not be flushed on its own: it is staged, and every
// `batch_size` jobs (and before the pass does anything that can wait long,
// and at its end) the staged records are made durable with one flush and
// renamed into place. A process killed before a commit leaves those jobs
// their old records, one try fewer counted: nothing else is lost.
//
// Each job's lock is kept until its staged record is committed or dropped, so
// no other pass can run the job meanwhile, finish it and then see it come back
// when the old pass renames its record into place.
class DeferredParks {
  public:
    static constexpr std::size_t DEFAULT_BATCH_SIZE = 64;
    using Log = std::function<void(const std::string& line)>;

    explicit DeferredParks(Log log, std::size_t batch_size = DEFAULT_BATCH_SIZE);
    ~DeferredParks(); // finishes the current job and commits what is staged
    DeferredParks(const DeferredParks&) = delete;
    DeferredParks& operator=(const DeferredParks&) = delete;

    // The job the pass runs now: its record, the job as read from it, and its lock.
    void start_job(std::filesystem::path record, json on_disk, JobLock lock);

    // Stages the current job's new record when `job` differs from what is on
    // the disk only in "tries" and "error". False when it does not (or it is
    // another record): the caller then writes it durably at once.
    bool stage(const std::filesystem::path& record, const json& job);

    // Ends the current job: its lock goes with its staged record, or is let go
    // now when nothing was staged. A full batch is committed.
    void finish_job();

    // Makes every staged record current and durable, then lets their locks go.
    // A failure is logged; those jobs keep their old records.
    void commit() noexcept;

  private:
    struct CurrentJob {
        std::filesystem::path record;
        json on_disk;
        JobLock lock;
        bool staged = false;
    };

    Log log_;
    std::size_t batch_size_;
    std::optional<CurrentJob> current_;
    platform::BatchedReplace writes_;
    std::vector<JobLock> held_;
};

} // namespace kestrune
