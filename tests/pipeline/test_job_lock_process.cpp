// The job lock across processes: another process's lock is respected while it
// lives and gone the moment it is killed.
#include "helper_process.hpp"
#include "kestrune/job_lock.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(JobLockAcrossProcesses, KilledHolderReleasesTheLock) {
    const testing::TempDir dir("kestrune-joblock-proc-");
    const fs::path record = dir / "2024-05-01_21-07-33_obs_raw.mp4.json";
    std::ofstream(record) << "{}";

    // The child takes the lock, says so, and holds it until killed, as a
    // helper mid-upload would.
    testing::HelperProcess holder({"lock", platform::utf8_text(record), "sleep", "600000"},
                                  testing::HelperEnv{dir / "child", "", std::nullopt, {}, false},
                                  KESTRUNE_TEST_CHILD);
    for (int i = 0; i < 600 && holder.out().empty(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(holder.out(), "y") << "the child could not take the lock: " << holder.err();

    EXPECT_FALSE(JobLock::try_acquire(record).has_value()) << "a live holder keeps it";

    holder.kill(testing::hard_kill);
    EXPECT_EQ(holder.wait(), -testing::hard_kill);
    EXPECT_TRUE(fs::exists(JobLock::lock_path(record))) << "a killed holder leaves the file";
    auto taken = JobLock::try_acquire(record);
    EXPECT_TRUE(taken.has_value()) << "but the OS dropped its lock";
}

} // namespace
} // namespace kestrune
