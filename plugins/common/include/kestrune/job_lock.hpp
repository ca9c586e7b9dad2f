#pragma once

#include <filesystem>
#include <optional>

namespace kestrune {

// An advisory lock on one job record of the pending folder, so that two passes
// of the retry queue (the tray and helpers, in different processes) never run
// the same job at once. It is held on a sibling lock file, "." + the record's
// name + ".lock", because the record itself is replaced on every rewrite; the
// lock file is deleted on release (unless kept, see keep_file). flock on POSIX, LockFileEx on
// Windows: the OS drops the lock when the holding process ends, however it ends.
class JobLock {
  public:
    // Takes the lock without waiting; nothing when another live holder (another
    // process, or another JobLock of this process) has it. Throws
    // std::filesystem::filesystem_error when the lock file cannot be opened.
    static std::optional<JobLock> try_acquire(const std::filesystem::path& record);

    // The lock file of a record.
    static std::filesystem::path lock_path(const std::filesystem::path& record);

    JobLock(JobLock&& other) noexcept;
    JobLock& operator=(JobLock&& other) noexcept;
    JobLock(const JobLock&) = delete;
    JobLock& operator=(const JobLock&) = delete;
    ~JobLock();

    // Deletes the lock file and drops the lock (also done by the destructor).
    void release() noexcept;

    // Lets the lock file stay when the lock is dropped: for a job that stays
    // parked, so the next pass opens it instead of creating it again. It is
    // deleted once a holder finishes the job, or by a pass that finds its
    // record gone.
    void keep_file() noexcept { keep_file_ = true; }

  private:
#if defined(_WIN32)
    using Native = void*;
    static constexpr Native none = nullptr;
#else
    using Native = int;
    static constexpr Native none = -1;
#endif
    JobLock(std::filesystem::path path, Native handle) : path_(std::move(path)), handle_(handle) {}

    std::filesystem::path path_;
    Native handle_ = none;
    bool keep_file_ = false;
};

} // namespace kestrune
