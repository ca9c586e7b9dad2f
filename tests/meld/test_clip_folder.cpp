// The clip-folder routines on a clock and sleep under test control: each
// sleep moves the clock and applies the file changes that are due by then,
// as Meld writing its clip would.
#include "kestrune/meld/clip_folder.hpp"
#include "temp_dir.hpp"
#include "test_names.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrune::meld::Snapshot;

// Replaces the whole content, and the temporary stream closes at once, so the new size is on disk
// before the next look at the folder.
void write_size(const fs::path& file, std::size_t size) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
}

// `size` is the file's full size after the change, not the amount added; `at` is in fake seconds.
struct Change {
    double at;
    std::string name;
    std::size_t size;
};

// A folder plus the changes Meld makes to it over (fake) time.
class Timeline {
  public:
    // Applies the changes due at time 0 right away, so those files exist before the code under
    // test first looks.
    explicit Timeline(std::vector<Change> changes) : changes_(std::move(changes)) { apply(); }

    // The callbacks hold `this`, so the Timeline must stay in place and outlive the options.
    kestrune::meld::WaitOptions options() {
        kestrune::meld::WaitOptions options;
        options.clock = [this] { return now_; };
        // Time moves only here, so a 60-second time-out passes without any real waiting, and a
        // file changes only between two looks at the folder.
        options.sleep = [this](double seconds) {
            now_ += seconds;
            apply();
        };
        return options;
    }
    double now() const { return now_; }
    fs::path path(const std::string& name) const { return dir_ / name; }

  private:
    void apply() {
        for (auto& change : changes_) {
            // Changes due together are applied in list order, so the later entry decides a file's
            // size. The emptied name marks a change as done, so it is written once.
            if (!change.name.empty() && change.at <= now_) {
                write_size(dir_ / change.name, change.size);
                change.name.clear();
            }
        }
    }

    kestrune::testing::TempDir dir_{"kestrune-meld-"};
    std::vector<Change> changes_;
    double now_ = 0;
};

// The listed files show that the extension's case is ignored and that an empty file counts. The
// left-out ones are another video type, a name whose last extension is .part, a name without a
// dot, a file one level down and a directory named like a clip.
TEST(Snapshot, ListsVideoFilesDirectlyInTheFolderWithTheirSizes) {
    kestrune::testing::TempDir dir("kestrune-meld-");
    write_size(dir / "a.mp4", 3);
    write_size(dir / "B.MOV", 5);
    write_size(dir / "c.Mkv", 0);
    write_size(dir / "d.avi", 7);
    write_size(dir / "e.mp4.part", 7);
    write_size(dir / "mp4", 7);
    fs::create_directories(dir / "sub");
    write_size(dir / "sub" / "f.mp4", 9);
    fs::create_directories(dir / "folder.mp4");

    const Snapshot expected{{dir / "B.MOV", 5}, {dir / "a.mp4", 3}, {dir / "c.Mkv", 0}};
    EXPECT_EQ(kestrune::meld::snapshot(dir.path()), expected);
}

TEST(Snapshot, MissingFolderIsEmpty) {
    kestrune::testing::TempDir dir("kestrune-meld-");
    EXPECT_TRUE(kestrune::meld::snapshot(dir / "not-there").empty());
}

struct WaitCase {
    const char* label;
    std::vector<std::pair<std::string, std::size_t>> before; // present, and in `before`
    std::vector<Change> changes;
    const char* expected; // file given, or "" for nothing
    double given_at;      // fake time when it is given (the time-out for nothing)
};

void PrintTo(const WaitCase& row, std::ostream* os) {
    *os << row.label;
}

class WaitNewClip : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitNewClip, GivesTheNewFileOnceItsSizeHeldForTwoSeconds) {
    const WaitCase& c = GetParam();
    std::vector<Change> changes = c.changes;
    for (const auto& [name, size] : c.before) {
        // Files from before are put in as changes at time 0, ahead of the row's own, so they exist
        // from the start and later entries can make them grow.
        changes.insert(changes.begin(), Change{0, name, size});
    }
    Timeline timeline(changes);
    // Built by hand from the row's original sizes, so these cases do not depend on snapshot().
    Snapshot before;
    for (const auto& [name, size] : c.before) {
        before.emplace(timeline.path(name), size);
    }

    const auto clip = kestrune::meld::wait_new_clip(timeline.path(""), before, timeline.options());

    if (*c.expected == '\0') {
        EXPECT_FALSE(clip.has_value()) << *clip;
    } else {
        ASSERT_TRUE(clip.has_value());
        EXPECT_EQ(*clip, timeline.path(c.expected));
    }
    // Checks when the answer came as well as what it was: a file given too early or too late fails
    // even if it is the right one.
    EXPECT_DOUBLE_EQ(timeline.now(), c.given_at);
}

// The expected time is the last size change plus two seconds: growth at 1, 2 and 3 gives 5.0, and
// an appearance at 7.5 gives 9.5. Rows that expect nothing run to the 60-second time-out. The
// clock advances by sleeps alone, so the routine's sleeps have to add up to these exact times.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitNewClip,
    ::testing::Values(
        WaitCase{"steady_file", {}, {{0, "clip.mp4", 100}}, "clip.mp4", 2.0},
        WaitCase{"growing_file_waits_for_its_last_size",
                 {},
                 {{0, "clip.mp4", 0},
                  {1.0, "clip.mp4", 100},
                  {2.0, "clip.mp4", 200},
                  {3.0, "clip.mp4", 300}},
                 "clip.mp4",
                 5.0},
        WaitCase{"zero_size_never_counts", {}, {{0, "clip.mp4", 0}}, "", 60.0},
        WaitCase{"zero_size_then_written",
                 {},
                 {{0, "clip.mp4", 0}, {4.0, "clip.mp4", 50}},
                 "clip.mp4",
                 6.0},
        WaitCase{"appears_later", {}, {{7.5, "clip.mp4", 10}}, "clip.mp4", 9.5},
        WaitCase{"file_from_before_is_never_given_even_when_it_grows",
                 {{"old.mp4", 10}},
                 {{1.0, "old.mp4", 20}, {3.0, "old.mp4", 30}},
                 "",
                 60.0},
        WaitCase{"new_file_beside_one_from_before",
                 {{"old.mp4", 10}},
                 {{1.0, "old.mp4", 20}, {1.0, "new.mkv", 5}},
                 "new.mkv",
                 3.0},
        WaitCase{"upper_case_extension_counts", {}, {{0, "CLIP.MP4", 10}}, "CLIP.MP4", 2.0},
        WaitCase{"avi_is_ignored", {}, {{0, "clip.avi", 10}}, "", 60.0}),
    kestrune::testing::RowLabel{});

// The file last changes at 1.0 and would count as steady at 6.0, past the time-out of 4.0. Nothing
// is given, and the clock must stop at 4.0, which shows that both values set by the caller are
// used in place of the defaults.
TEST(WaitNewClipOptions, TimeOutAndStabilityAreTheCallers) {
    Timeline timeline({{0, "clip.mov", 10}, {1.0, "clip.mov", 11}});
    auto options = timeline.options();
    options.stable = 5.0;
    options.timeout = 4.0;
    EXPECT_FALSE(kestrune::meld::wait_new_clip(timeline.path(""), {}, options).has_value());
    EXPECT_DOUBLE_EQ(timeline.now(), 4.0);
}

} // namespace
