// A full disk while downloading parks the job with its clip id. It needs a
// small tmpfs, so it runs where the machine lets a test mount one (as root)
// and is skipped elsewhere.
#include "pipeline_fixture.hpp"

namespace kestrune::testing {
namespace {

class DiskFullTest : public ServiceTest {};

TEST_F(DiskFullTest, FullDiskWhileDownloadingParksAndTheRetryFinishes) {
    const fs::path replay = make_media(media_dir(), "replay.mp4", 3);
    // The finished video (here the clip itself, 80 KB or so) does not fit in 32 KiB.
    SmallDisk disk(formatted_dir(), "32k");
    if (!disk.mounted()) {
        GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
    }
    const JobOutcome outcome = client_->process(replay, 60, "obs", Prefs{});
    ASSERT_EQ(outcome["status"], "pending") << outcome.dump();
    const json job = read_json(outcome["pending"].get<std::string>());
    EXPECT_TRUE(job.contains("clip_id"));
    EXPECT_NE(job["error"].get<std::string>().find("No space left on device"), std::string::npos)
        << job["error"];
    EXPECT_TRUE(names_in(formatted_dir()).empty()) << "no .part file and no empty reserved name";

    ASSERT_TRUE(disk.grow("8m"));
    const auto retried = client_->retry_pending();
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0]["status"], "done") << retried[0].dump();
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(names_in(formatted_dir()).size(), 1u);
}

} // namespace
} // namespace kestrune::testing
