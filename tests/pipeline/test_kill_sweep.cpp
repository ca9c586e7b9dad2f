// `Kestrune --process` killed outright at points from its start to its end,
// then retry passes until the queue is empty: whenever the helper had said
// "saved", the clip ends as one whole raw clip, one upload counted by the
// service and one Short, and nothing else of ours is left in the tree.
#include "helper_process.hpp"
#include "kestrune/ffmpeg.hpp"
#include "pipeline_fixture.hpp"

#include <chrono>
#include <thread>

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

class KillSweepTest : public ServiceTest {
  protected:
    // Each request of the killed run takes a while, so every step between
    // them (the records, the trim, the lost upload reply, the download) is a
    // window some kill point falls into.
    void slow_first_requests() const {
        service_->clear_faults();
        service_->inject_fault({{"method", "GET"}, {"path", "/api/addon/me"}, {"delay_ms", 150}});
        // The service has stored the clip when its reply stalls: a kill then is a lost reply.
        service_->inject_fault({{"method", "POST"},
                                {"path", "/api/addon/clips"},
                                {"stall_after_bytes", 0},
                                {"stall_ms", 300}});
        service_->inject_fault({{"method", "GET"},
                                {"path", "/api/addon/clips/"},
                                {"prefix", true},
                                {"delay_ms", 150}});
        service_->inject_fault({{"method", "GET"},
                                {"path", "/files/"},
                                {"prefix", true},
                                {"stall_after_bytes", 2000},
                                {"stall_ms", 300}});
    }
    int upload_total() const { return service_->stats()["upload_total"].get<int>(); }
};

// Moves every file's time two hours back: what a leftover must reach before a
// pass may take it for one that no run still uses.
void age_tree(const fs::path& tree) {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(tree, error)) {
        if (entry.is_regular_file(error)) {
            fs::last_write_time(entry.path(), entry.last_write_time(error) - 2h, error);
        }
    }
}

bool said_saved(const std::vector<json>& events) {
    for (const auto& event : events) {
        if (text_or(event, "event") == "log" &&
            text_or(event, "message").rfind("Kestrune: saved ", 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST_F(KillSweepTest, EveryKillPointEndsInOneShortOneUploadAndNoLeftovers) {
    const fs::path home = temp_->path() / "home";
    link_helper(home, ordered(device_));
    const HelperEnv env{home, service_->url(), std::nullopt, {}, false};
    // Longer than asked, so the helper trims it with ffmpeg.
    const fs::path replay = make_media(media_dir(), "replay.mp4", 8);
    auto args = [&](const fs::path& root) {
        return std::vector<std::string>{"--process", replay.string(), "--seconds",
                                        "5",         "--save-dir",    root.string()};
    };

    // A whole run sets where the kill points go.
    slow_first_requests();
    const auto started = std::chrono::steady_clock::now();
    HelperProcess clean(args(temp_->path() / "clean"), env);
    ASSERT_EQ(clean.wait(), 0) << clean.err();
    ASSERT_EQ(clean.events().back()["event"], "done") << clean.out();
    const auto whole_run = std::chrono::steady_clock::now() - started;

    constexpr int points = 16;
    for (int point = 0; point <= points; ++point) {
        SCOPED_TRACE("killed at point " + std::to_string(point) + " of " + std::to_string(points));
        const fs::path root = temp_->path() / ("kill-" + std::to_string(point));
        const fs::path tree = root / "Kestrune";
        slow_first_requests();
        const int uploads_before = upload_total();

        HelperProcess run(args(root), env);
        std::this_thread::sleep_for(whole_run * point / points);
        run.kill(hard_kill);
        run.wait();
        const bool saved = said_saved(run.events());
        // A trim the killed helper started may still be writing its file.
        std::this_thread::sleep_for(300ms);

        service_->clear_faults();
        age_tree(tree);
        Kestrune client = make_client(root);
        for (int pass = 0; pass < 3 && !names_in(tree / "pending").empty(); ++pass) {
            (void)client.retry_pending(std::nullopt);
        }
        const int uploads = upload_total() - uploads_before;
        const auto raws = names_in(tree / "raw");
        const auto shorts = names_in(tree / "formatted");
        EXPECT_TRUE(names_in(tree / "pending").empty()) << "the queue is empty, no lock or temp";
        for (const auto& name : names_in(tree / ".kestrune")) {
            EXPECT_TRUE(name == ".swept" || name.rfind(".json") == name.size() - 5) << name;
        }
        if (!saved && raws.empty()) {
            // Killed before it took the replay: nothing was kept, nothing is left.
            EXPECT_EQ(uploads, 0);
            EXPECT_TRUE(shorts.empty());
            continue;
        }
        ASSERT_EQ(raws.size(), 1u) << ::testing::PrintToString(raws);
        EXPECT_TRUE(playable_duration(tree / "raw" / raws[0])) << "the raw clip is whole";
        EXPECT_EQ(uploads, 1) << "one upload counted by the service";
        ASSERT_EQ(shorts.size(), 1u) << ::testing::PrintToString(shorts);
        EXPECT_TRUE(playable_duration(tree / "formatted" / shorts[0])) << shorts[0];
    }
}

} // namespace
} // namespace kestrune::testing
