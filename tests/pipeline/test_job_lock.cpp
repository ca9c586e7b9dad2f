// The job lock inside one process: a second holder is refused, release frees
// it and deletes the lock file.
#include "kestrune/job_lock.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace kestrune {
namespace {
namespace fs = std::filesystem;

// Exercises JobLock inside a single process, where a second try_acquire on a held record must be
// refused even though the caller is the same. SetUp makes a fresh folder with one record in it,
// and the tests then take, move and drop locks on that record. A lock can end through release() or
// through its destructor, and either way the record must become available again.
class JobLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random suffix keeps test runs apart, which matters because TearDown deletes the
        // whole folder.
        dir_ = fs::temp_directory_path() /
               ("kestrune-joblock-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        record_ = dir_ / "2024-05-01_21-07-33_obs_raw.mp4.json";
        std::ofstream(record_) << "{}";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    fs::path record_;
};

TEST_F(JobLockTest, LockFileIsASiblingThatIsNoJobRecord) {
    const fs::path lock = JobLock::lock_path(record_);
    EXPECT_EQ(lock.parent_path(), dir_);
    EXPECT_EQ(lock.filename().string(), ".2024-05-01_21-07-33_obs_raw.mp4.json.lock");
    // extension() looks at the last dot only, so the result is ".lock" and the ".json" inside the
    // name does not count.
    EXPECT_NE(lock.extension(), ".json");
}

TEST_F(JobLockTest, SecondHolderIsRefusedUntilRelease) {
    auto first = JobLock::try_acquire(record_);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(fs::exists(JobLock::lock_path(record_)));
    EXPECT_FALSE(JobLock::try_acquire(record_).has_value());

    first->release();
    EXPECT_FALSE(fs::exists(JobLock::lock_path(record_))) << "the lock file goes with the lock";
    EXPECT_TRUE(fs::exists(record_)) << "the record itself is never touched";
    auto again = JobLock::try_acquire(record_);
    EXPECT_TRUE(again.has_value());
}

TEST_F(JobLockTest, MovedLockStaysHeldAndDestructorReleases) {
    {
        auto taken = JobLock::try_acquire(record_);
        ASSERT_TRUE(taken.has_value());
        // `taken` still contains a moved-from JobLock, which is destroyed after `moved`. Its
        // destructor must cope with having no lock left to release.
        JobLock moved = std::move(*taken);
        EXPECT_FALSE(JobLock::try_acquire(record_).has_value());
    }
    EXPECT_TRUE(JobLock::try_acquire(record_).has_value());
}

TEST_F(JobLockTest, StaleLockFileOfAnEndedHolderIsTakenOver) {
    // A holder killed mid-job leaves its lock file but no lock.
    std::ofstream(JobLock::lock_path(record_)) << "";
    EXPECT_TRUE(JobLock::try_acquire(record_).has_value());
}

TEST_F(JobLockTest, DistinctRecordsDoNotBlockEachOther) {
    const fs::path other = dir_ / "2024-05-01_21-07-34_obs_raw.mp4.json";
    auto a = JobLock::try_acquire(record_);
    auto b = JobLock::try_acquire(other);
    EXPECT_TRUE(a.has_value());
    EXPECT_TRUE(b.has_value());
}

TEST_F(JobLockTest, UnwritableFolderIsAFileSystemError) {
    // Failure and refusal are kept apart: a held lock gives an empty optional, while a folder that
    // does not exist throws.
    EXPECT_THROW((void)JobLock::try_acquire(dir_ / "missing-folder" / "x.json"),
                 fs::filesystem_error);
}

} // namespace
} // namespace kestrune
