// A full disk while downloading parks the job with its clip id. It needs a
// small tmpfs: one the test mounts (as root), or under Wine one the test
// script mounted; it is skipped elsewhere.
#include "pipeline_fixture.hpp"

namespace kestrune::testing {
namespace {

class DiskFullTest : public ServiceTest {};

TEST_F(DiskFullTest, FullDiskWhileDownloadingParksAndTheRetryFinishes) {
    const fs::path replay = make_media(media_dir(), "replay.mp4", 3);
    FillableDisk disk(out());
    if (!disk.ready()) {
        GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
    }
    Kestrune client = make_client(disk.path());
    // The disk fills up once the clip is up: the finished video (here the clip
    // itself, 80 KB or so) does not fit in the 16 KiB left.
    client.set_log([&](const std::string& line) {
        if (line.rfind("Kestrune: uploaded", 0) == 0) {
            disk.fill(16 * 1024);
        }
    });
    const fs::path formatted = disk.path() / "Kestrune" / "formatted";
    const JobOutcome outcome = client.process(replay, 60, "obs", Prefs{});
    ASSERT_EQ(outcome["status"], "pending") << outcome.dump();
    const json job = read_json(outcome["pending"].get<std::string>());
    EXPECT_TRUE(job.contains("clip_id"));
    EXPECT_FALSE(job["error"].get<std::string>().empty());
#if !defined(_WIN32)
    EXPECT_NE(job["error"].get<std::string>().find("No space left on device"), std::string::npos)
        << job["error"];
#endif
    EXPECT_TRUE(names_in(formatted).empty()) << "no .part file and no empty reserved name";

    disk.free();
    const auto retried = client.retry_pending();
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0]["status"], "done") << retried[0].dump();
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(names_in(formatted).size(), 1u);
}

} // namespace
} // namespace kestrune::testing
