// The job lock across processes: another process's lock is respected while it
// lives and gone the moment it is killed.
#include "kestrune/job_lock.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrune {
namespace {
namespace fs = std::filesystem;

TEST(JobLockAcrossProcesses, KilledHolderReleasesTheLock) {
    const fs::path dir = fs::temp_directory_path() /
                         ("kestrune-joblock-proc-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const fs::path record = dir / "2024-05-01_21-07-33_obs_raw.mp4.json";
    std::ofstream(record) << "{}";

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto lock = JobLock::try_acquire(record);
        const char verdict = lock ? 'y' : 'n';
        (void)!::write(ready[1], &verdict, 1);
        for (;;) {
            ::pause(); // hold it until killed, as a helper mid-upload would
        }
    }
    ::close(ready[1]);
    char verdict = 0;
    ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(verdict, 'y') << "the child could not take the lock";

    EXPECT_FALSE(JobLock::try_acquire(record).has_value()) << "a live holder keeps it";

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(fs::exists(JobLock::lock_path(record))) << "a killed holder leaves the file";
    auto taken = JobLock::try_acquire(record);
    EXPECT_TRUE(taken.has_value()) << "but the OS dropped its lock";
    taken.reset();
    fs::remove_all(dir);
}

} // namespace
} // namespace kestrune
