// Two helpers running the retry queue at the same moment (the tray and a
// helper, or two helpers): every parked job is uploaded exactly once.
#include "helper_process.hpp"
#include "pipeline_fixture.hpp"

namespace kestrune::testing {
namespace {

class ConcurrentHelpersTest : public ServiceTest {};

TEST_F(ConcurrentHelpersTest, TwoPassesAtOnceUploadEachParkedJobOnce) {
    // Three parked jobs with distinct content (so the service counts each one).
    constexpr int parked_jobs = 3;
    service_->inject_fault({{"path", "/api/addon/clips"},
                            {"method", "POST"},
                            {"status", 503},
                            {"times", parked_jobs}});
    for (int i = 0; i < parked_jobs; ++i) {
        const fs::path source = make_media(media_dir(), "old-" + std::to_string(i) + ".mp4",
                                           2 + 0.2 * static_cast<double>(i));
        ASSERT_EQ(client_->process(source, 60, "obs", Prefs{})["status"], "pending");
    }
    ASSERT_EQ(parked().size(), static_cast<std::size_t>(parked_jobs));

    // Slow uploads, so the two passes overlap for certain.
    service_->clear_faults();
    service_->inject_fault(
        {{"path", "/api/addon/clips"}, {"method", "POST"}, {"delay_ms", 1500}, {"times", -1}});

    const fs::path home = temp_->path() / "home";
    link_helper(home, ordered(device_));
    const HelperEnv env{home, service_->url(), std::nullopt, {}, false};
    const fs::path new_a = make_media(media_dir(), "new-a.mp4", 3.1);
    const fs::path new_b = make_media(media_dir(), "new-b.mp4", 3.3);
    HelperProcess a({"--process", new_a.string(), "--save-dir", out().string()}, env);
    HelperProcess b({"--process", new_b.string(), "--save-dir", out().string()}, env);
    ASSERT_EQ(a.wait(), 0) << a.err();
    ASSERT_EQ(b.wait(), 0) << b.err();
    EXPECT_EQ(a.events().back()["event"], "done");
    EXPECT_EQ(b.events().back()["event"], "done");

    const auto stats = service_->stats();
    EXPECT_EQ(stats["upload_total"], parked_jobs + 2) << stats["uploads"].dump();
    for (const auto& [digest, count] : stats["uploads"].items()) {
        EXPECT_EQ(count, 1) << "clip " << digest << " was uploaded " << count << " times";
    }
    EXPECT_TRUE(names_in(pending_dir()).empty()) << "every job finished, no lock left";
    EXPECT_EQ(names_in(formatted_dir()).size(), static_cast<std::size_t>(parked_jobs + 2));
}

TEST_F(ConcurrentHelpersTest, TwoClipsSavedAtOnceWithoutFfmpegKeepTwoWholeCopies) {
    // Without ffmpeg each raw clip is a plain copy of the replay. Two helpers
    // started together stamp theirs with the same second, and neither may
    // take or cut short the other's file.
    const fs::path home = temp_->path() / "home";
    link_helper(home, ordered(device_));
    const HelperEnv env{home, service_->url(), (temp_->path() / "empty").string(), {}, false};
    const fs::path replay = make_media(media_dir(), "replay.mp4", 3);
    const std::vector<std::string> args{"--process", replay.string(), "--save-dir", out().string()};
    HelperProcess a(args, env);
    HelperProcess b(args, env);
    ASSERT_EQ(a.wait(), 0) << a.err();
    ASSERT_EQ(b.wait(), 0) << b.err();
    const auto raws = names_in(raw_dir());
    ASSERT_EQ(raws.size(), 2u);
    for (const auto& name : raws) {
        EXPECT_EQ(read_text(raw_dir() / name), read_text(replay)) << name;
    }
    EXPECT_EQ(uploads(), 2);
}

} // namespace
} // namespace kestrune::testing
