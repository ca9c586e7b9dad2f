// The notice for a step that is usually instant (saving the link into a
// keyring that first wants unlocking): said once when the step takes long,
// never when it ends first.
#include "linking/slow_step.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace kestrune::linking {
namespace {

using namespace std::chrono_literals;

TEST(SlowStep, QuickStepSaysNothing) {
    std::atomic<int> said{0};
    {
        const SlowStep step(60s, [&said] { ++said; });
    } // ends long before its minute
    EXPECT_EQ(said.load(), 0);
}

TEST(SlowStep, LongStepSaysSoOnceWhileItRuns) {
    std::mutex mutex;
    std::condition_variable changed;
    int said = 0;
    {
        const SlowStep step(10ms, [&] {
            const std::lock_guard lock(mutex);
            ++said;
            changed.notify_all();
        });
        // The step (a keyring prompt) goes on until the notice is out.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return said > 0; }));
    }
    EXPECT_EQ(said, 1);
}

} // namespace
} // namespace kestrune::linking
