// Replacing files in batches: nothing changes before the commit, every target
// is its new version after it, and a target that cannot be written keeps its
// old version without stopping the others.
#include "kestrune/platform/batched_replace.hpp"
#include "kestrune/platform/files.hpp"
#include "temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <vector>

#if defined(__linux__)
#include <sys/stat.h>
#endif

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing target and an empty one look
// alike here; where absence matters the tests ask fs::exists instead. Binary mode keeps line
// endings as they are on the disk.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement and the next read sees the whole text.
void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Looks at the folder's own entries, not into its subfolders. The tests expect 0 after a commit or
// a drop: a count above that is a temporary file left behind.
std::size_t temporary_files(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        count += entry.path().extension() == ".tmp";
    }
    return count;
}

class BatchedReplaceTest : public ::testing::Test {
  protected:
    TempDir temp_{"batched-replace"};
    // Initialised from temp_, so it has to stay declared after it.
    fs::path folder_ = temp_.path();
};

struct SeenStep {
    platform::DiskStep step;
    fs::path path;
    std::string target_then; // what the target held when the step was done
};
// The observer is handed just a step and a path, so the list it fills and the file it watches live
// outside the fixture. A test sets watched_target and empties the list before it installs
// record_step.
std::vector<SeenStep> seen_steps;
fs::path watched_target;

// Reads the target during the call, not later: its content dates the step. "old" means the rename
// was still to come, "new" that it had been done.
void record_step(platform::DiskStep step, const fs::path& path) {
    seen_steps.push_back({step, path, read(watched_target)});
}

// The single-file write the batches stand beside: its data is on the disk
// before the rename makes it current, and the rename is flushed with its folder.
TEST_F(BatchedReplaceTest, AnAtomicWriteIsFlushedBeforeItsRenameAndItsFolderAfter) {
    watched_target = folder_ / "record.json";
    write(watched_target, "old");
    // The list outlives a test, and the assertions below go by index, so entries of an earlier run
    // in the same process would shift them.
    seen_steps.clear();
    platform::set_disk_step_observer(record_step);
    platform::write_file_atomic(watched_target, "new", false);
    // Taken out before the first ASSERT, which leaves the test when it fails and would otherwise
    // leave the observer in place for the tests after it.
    platform::set_disk_step_observer(nullptr);

    EXPECT_EQ(read(watched_target), "new");
    // Fatal, because the lines below index the first two entries.
    ASSERT_GE(seen_steps.size(), 2u);
    EXPECT_EQ(seen_steps[0].step, platform::DiskStep::flush_file);
    EXPECT_EQ(seen_steps[0].path.parent_path(), folder_);
    EXPECT_EQ(seen_steps[0].path.extension(), ".tmp") << "the temporary file, not the target";
    EXPECT_EQ(seen_steps[0].target_then, "old") << "flushed before the rename";
    EXPECT_EQ(seen_steps[1].step, platform::DiskStep::replace);
    EXPECT_EQ(seen_steps[1].path, watched_target);
    // The replace step is reported once the rename is done, so the target already reads as the new
    // version here.
    EXPECT_EQ(seen_steps[1].target_then, "new");
#if defined(_WIN32)
    EXPECT_EQ(seen_steps.size(), 2u) << "Windows has no folder flush";
#else
    ASSERT_EQ(seen_steps.size(), 3u);
    EXPECT_EQ(seen_steps[2].step, platform::DiskStep::flush_folder);
    EXPECT_EQ(seen_steps[2].path, folder_);
#endif
}

TEST_F(BatchedReplaceTest, TargetsChangeOnlyAtTheCommitAndAllTogether) {
    const std::vector<fs::path> targets{folder_ / "a.json", folder_ / "b.json", folder_ / "c.json"};
    for (const fs::path& target : targets) {
        // Each target has its own text, "old a" and then "new a" for a.json, so versions swapped
        // between targets would show as well as missing ones.
        write(target, "old " + target.stem().string());
    }
    platform::BatchedReplace batch;
    for (const fs::path& target : targets) {
        batch.stage(target, "new " + target.stem().string());
    }
    // Counts the versions waiting for a commit: 3 here, and 0 again once the commit is over.
    EXPECT_EQ(batch.staged(), targets.size());
    for (const fs::path& target : targets) {
        EXPECT_EQ(read(target), "old " + target.stem().string()) << "not before the commit";
    }
    batch.commit();
    EXPECT_EQ(batch.staged(), 0u);
    for (const fs::path& target : targets) {
        EXPECT_EQ(read(target), "new " + target.stem().string());
    }
    EXPECT_EQ(temporary_files(folder_), 0u);
}

TEST_F(BatchedReplaceTest, ATargetThatCannotBeWrittenKeepsItsOldVersionAndTheOthersGoOn) {
    const fs::path kept = folder_ / "kept.json";
    const fs::path gone = folder_ / "gone" / "record.json";
    write(kept, "old");
    platform::BatchedReplace batch;
    // Staged ahead of the good target, so a commit that gave up at its first failure would leave
    // kept.json at "old". Staging itself must not throw; the failure belongs to the commit.
    batch.stage(gone, "new"); // its folder does not exist
    batch.stage(kept, "new");
    // The error still reaches the caller, but only with the other target already replaced: a throw
    // from commit does not mean that nothing changed.
    EXPECT_THROW(batch.commit(), fs::filesystem_error);
    EXPECT_EQ(read(kept), "new");
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(batch.staged(), 0u) << "the batch is done with, whatever happened";
    EXPECT_EQ(temporary_files(folder_), 0u);
}

TEST_F(BatchedReplaceTest, DroppedVersionsNeverReachTheTarget) {
    const fs::path target = folder_ / "record.json";
    write(target, "old");
    platform::BatchedReplace batch;
    batch.stage(target, "dropped");
    batch.drop();
    // After the drop the batch is empty, and committing an empty batch is allowed: it neither
    // throws nor touches the target.
    batch.commit();
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(temporary_files(folder_), 0u);
}

TEST_F(BatchedReplaceTest, ANewVersionKeepsThePermissionBitsOfTheOld) {
#if defined(_WIN32)
    // The skip returns from the test, so on Windows the rest is compiled but not run.
    GTEST_SKIP() << "Windows files carry no owner-only permission bits";
#endif
    const fs::path target = folder_ / "device.json";
    write(target, "old");
    const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
    // Set after the write, since a file made by a stream gets its bits from the process's umask. A
    // new version made with such default bits, often 0644, would fail the comparison with 0600
    // below.
    fs::permissions(target, owner_only);
    platform::BatchedReplace batch;
    batch.stage(target, "new");
    batch.commit();
    EXPECT_EQ(read(target), "new");
    // The mask leaves the read, write and execute bits of owner, group and others, and drops the
    // set-id and sticky bits from the comparison.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, owner_only);
}

#if defined(__linux__)
// lstat does not follow a symbolic link, so a link would give its own inode. A failure is reported
// without ending the test, because a fatal assertion cannot return from a function that has a
// result.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// With a spare, replacing a version makes no new file and frees none: the
// old version moves to the spare's name, and the next replace writes over it.
TEST_F(BatchedReplaceTest, TheOldVersionGoesToTheSpareAndIsWrittenOverNextTime) {
    const fs::path target = folder_ / "record.json";
    const fs::path spare = folder_ / ".record.json.prev";
    write(target, "version 1");
    std::set<ino_t> files;
    // The first round starts without a spare. With the first file called A, round 2 makes B and
    // leaves A as the spare; round 3 writes over A and leaves B, and round 4 swaps them again.
    for (const int version : {2, 3, 4}) {
        const ino_t before = inode_of(target);
        platform::BatchedReplace batch;
        batch.stage(target, "version " + std::to_string(version), spare);
        batch.commit();
        EXPECT_EQ(read(target), "version " + std::to_string(version));
        EXPECT_EQ(read(spare), "version " + std::to_string(version - 1));
        EXPECT_EQ(inode_of(spare), before) << "the old version moved, it was not copied";
        if (version == 2) {
            // Kept as a set because the two inodes change names each round: only which two files
            // there are must stay the same, not which one is the target.
            files = {inode_of(target), inode_of(spare)};
        } else {
            EXPECT_EQ((std::set<ino_t>{inode_of(target), inode_of(spare)}), files)
                << "the same two files take turns";
        }
    }
    EXPECT_EQ(temporary_files(folder_), 0u);
}

// The spare holds an older version, longer or shorter, with the bits the
// target had then: each new version is whole, with the target's bits now.
TEST_F(BatchedReplaceTest, ThroughASpareEachVersionIsWholeWithTheTargetsBits) {
    const fs::path target = folder_ / "record.json";
    const fs::path spare = folder_ / ".record.json.prev";
    write(target, "the first version, longer than all the others");
    const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
    const fs::perms shared = owner_only | fs::perms::group_read | fs::perms::others_read;
    // From the second round on, the spare holds the version before the current one. The 26 bytes
    // of "a version of middle length" go over the 45 of the first version, so a missing truncation
    // would leave a tail. "same length 1" goes over a file with shared bits that must be narrowed,
    // and "back to shared" over an owner-only one that must be widened.
    const struct {
        std::string content;
        fs::perms target_bits;
    } versions[] = {
        {"short", shared},
        {"a version of middle length", shared},
        {"", shared},
        {"same length 1", owner_only},
        {"same length 2", owner_only},
        {"back to shared", shared},
    };
    for (const auto& v : versions) {
        // Changes the current target just before the replace, so its bits can differ from those of
        // the spare about to be reused.
        fs::permissions(target, v.target_bits);
        platform::BatchedReplace batch;
        batch.stage(target, v.content, spare);
        batch.commit();
        EXPECT_EQ(read(target), v.content);
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, v.target_bits) << v.content;
    }
}

// A spare that is not a plain file of its own is never written through.
TEST_F(BatchedReplaceTest, ASpareThatLeadsElsewhereIsReplacedNotWrittenThrough) {
    const fs::path outside = temp_.path() / "outside.txt";
    struct Case {
        const char* label;
        void (*make)(const fs::path& spare, const fs::path& other);
    };
    const Case cases[] = {
        {"symbolic link",
         [](const fs::path& spare, const fs::path& other) { fs::create_symlink(other, spare); }},
        {"second name of another file",
         [](const fs::path& spare, const fs::path& other) { fs::create_hard_link(other, spare); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        const fs::path target = folder_ / "record.json";
        const fs::path spare = folder_ / ".record.json.prev";
        write(outside, "someone else's");
        write(target, "old");
        // Both kinds of link need a free name, and the round before left a file there. remove
        // takes away the name alone, not what a link leads to, and accepts a name that does not
        // exist.
        fs::remove(spare);
        k.make(spare, outside);
        platform::BatchedReplace batch;
        batch.stage(target, "new", spare);
        batch.commit();
        EXPECT_EQ(read(target), "new");
        // The name now stands for the old version itself. Had the new text been written through
        // the link, outside.txt would have changed: a symbolic link leads to it, and a hard link
        // shares its inode.
        EXPECT_EQ(read(spare), "old");
        EXPECT_EQ(read(outside), "someone else's");
    }
}

// A name the spare cannot take does not stop the replace.
TEST_F(BatchedReplaceTest, AFolderWhereTheSpareWouldBeStillLetsTheTargetBeReplaced) {
    const fs::path target = folder_ / "record.json";
    const fs::path spare = folder_ / ".record.json.prev";
    write(target, "old");
    // The inner folder keeps the spare's folder from being empty, so neither a rename over it nor
    // a plain remove can clear the name.
    fs::create_directories(spare / "inside");
    platform::BatchedReplace batch;
    batch.stage(target, "new", spare);
    batch.commit();
    EXPECT_EQ(read(target), "new");
    EXPECT_TRUE(fs::is_directory(spare / "inside"));
    EXPECT_EQ(temporary_files(folder_), 0u);
}
#endif

} // namespace
} // namespace kestrune::testing
