#pragma once

#include "kestrune/job_lock.hpp"
#include "kestrune/json_text.hpp"
#include "kestrune/platform/batched_replace.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {

// The re-parks of one retry pass, written in batches. A job that fails again
// changes only "tries" and "error" of a record that is already on the disk,
// so its new record need not be flushed on its own: it is staged, and every
// `batch_size` jobs the staged records are written, made durable with one
// flush and renamed into place. That commit runs beside the pass, which goes
// on with the next jobs meanwhile (creating files, and freeing the blocks of
// the versions they replace, is what some disks take a while over); before
// the pass does anything that can wait long, and at its end, it waits for
// every commit. A process killed before a commit leaves those jobs their old
// records, one try fewer counted: nothing else is lost. A record that cannot
// be written keeps its old version the same way, and the job stays parked.
//
// Each job's lock is kept until its staged record is committed or dropped, so
// no other pass can run the job meanwhile, finish it and then see it come back
// when the old pass renames its record into place. At most two batches (one
// filling, one committing) hold records and locks at once.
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
    // now when nothing was staged. A full batch starts to commit.
    void finish_job();

    // Makes every staged record current and durable, lets their locks go, and
    // returns once that is done. A failure is logged; those jobs keep their
    // old records.
    void commit() noexcept;

  private:
    // Staged records and the locks of their jobs, committed together.
    struct Batch {
        platform::BatchedReplace writes;
        std::vector<JobLock> locks;
        std::string failure;
        void commit() noexcept;
    };
    struct CurrentJob {
        std::filesystem::path record;
        json on_disk;
        JobLock lock;
        Batch* staged_in = nullptr; // the batch that holds its new record
    };

    // Hands the filling batch to a committer beside the pass (after the one
    // before it is done), or commits it here when no thread can be started.
    void start_commit() noexcept;
    void wait_for_commit() noexcept;
    void report(const std::string& failure) noexcept;

    Log log_;
    std::size_t batch_size_;
    std::optional<CurrentJob> current_;
    std::unique_ptr<Batch> filling_;
    std::unique_ptr<Batch> committing_;
    std::thread committer_;
};

} // namespace kestrune
