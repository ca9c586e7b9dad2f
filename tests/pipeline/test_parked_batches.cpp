// Parked jobs that fail again are re-parked in batches: every record ends one
// try further, a pass killed at any moment leaves each record whole (its old
// or its new version), and a job another process finishes meanwhile never
// comes back.
#include "helper_process.hpp"
#include "kestrune/deferred_parks.hpp"
#include "kestrune/job_lock.hpp"
#include "kestrune/pipeline.hpp"
#include "pipeline_fixture.hpp"
#include "test_names.hpp"

#include <csignal>
#include <fstream>
#include <ostream>
#include <set>
#include <thread>

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t batch = DeferredParks::DEFAULT_BATCH_SIZE;

class ParkedBatchesTest : public ServiceTest {
  protected:
    // Clips that get through finish at once, without videos to fetch.
    std::vector<std::string> service_args() const override {
        return {"--instant", "--videos-per-clip", "0"};
    }
    void SetUp() override {
        ServiceTest::SetUp();
        home_ = temp_->path() / "home";
        link_helper(home_, ordered(device_));
        service_->inject_fault(
            {{"path", "/api/addon/clips"}, {"method", "POST"}, {"status", 503}, {"times", -1}});
    }

    // `count` parked jobs that failed once, oldest first, each with a small raw
    // clip of its own (the service refuses them before looking at the bytes).
    std::vector<fs::path> park_many(std::size_t count) {
        fs::create_directories(raw_dir());
        fs::create_directories(pending_dir());
        std::vector<fs::path> records;
        for (std::size_t i = 0; i < count; ++i) {
            const auto two = [](std::size_t n) {
                return std::string(n < 10 ? "0" : "") + std::to_string(n);
            };
            const std::string stamp =
                "2024-05-01_" + two(i / 3600) + "-" + two(i / 60 % 60) + "-" + two(i % 60);
            const fs::path raw = raw_dir() / (stamp + "_obs_raw.mp4");
            std::ofstream(raw) << "clip " << i;
            records.push_back(pipeline::parked_path(pending_dir(), raw));
            std::ofstream(records.back()) << dump_line(json{{"raw", raw.string()},
                                                            {"duration", 30.0},
                                                            {"keep_last", 30},
                                                            {"prefs", json::object()},
                                                            {"created", 1.0},
                                                            {"error", "HTTP 503: busy"},
                                                            {"tries", 1}});
        }
        return records;
    }

    // The "tries" of a record that must be a whole job record: valid JSON
    // naming a raw clip that exists. -1 when it is not.
    long long tries_of(const fs::path& record) const {
        const json job = parse_or_discarded(read_text(record));
        if (!job.is_object() || !job.contains("raw") || !job["raw"].is_string() ||
            !fs::exists(job["raw"].get<std::string>())) {
            return -1;
        }
        return job.contains("tries") && job["tries"].is_number_integer()
                   ? job["tries"].get<long long>()
                   : 0;
    }

    HelperEnv env() const { return HelperEnv{home_, service_->url(), std::nullopt, {}, false}; }
    std::vector<std::string> process_args() {
        const fs::path replay =
            make_media(media_dir(), "new-" + std::to_string(++made_) + ".mp4", 2);
        return {"--process", replay.string(), "--save-dir", out().string()};
    }
    int upload_requests() const {
        const auto requests = service_->stats()["requests"];
        return requests.contains("POST /api/addon/clips")
                   ? requests["POST /api/addon/clips"].get<int>()
                   : 0;
    }
    // Names in the pending folder that end in `tail`.
    std::size_t count_ending(const std::string& tail) const {
        std::size_t count = 0;
        for (const auto& name : names_in(pending_dir())) {
            count += name.size() > tail.size() &&
                     name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        }
        return count;
    }

    fs::path home_;
    int made_ = 0;
};

// --- one pass in this process, across batch boundaries ---------------------

struct PassCase {
    const char* label;
    std::size_t jobs;
};
void PrintTo(const PassCase& row, std::ostream* out) {
    *out << row.label << " (" << row.jobs << " jobs)";
}

class WholePass : public ParkedBatchesTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(WholePass, EveryJobIsOneTryFurtherAndKeepsItsLockFile) {
    const std::vector<fs::path> records = park_many(GetParam().jobs);
    const std::vector<JobOutcome> outcomes = client_->retry_pending(fs::path());
    ASSERT_EQ(outcomes.size(), records.size());
    for (const fs::path& record : records) {
        EXPECT_EQ(tries_of(record), 2) << record.filename();
        EXPECT_TRUE(fs::exists(JobLock::lock_path(record))) << record.filename();
        EXPECT_TRUE(JobLock::try_acquire(record).has_value()) << "let go: " << record.filename();
    }
    EXPECT_EQ(count_ending(".tmp"), 0u) << "every staged record was committed";
    EXPECT_EQ(upload_requests(), static_cast<int>(records.size()));
}

INSTANTIATE_TEST_SUITE_P(Batches, WholePass,
                         ::testing::Values(PassCase{"one_job", 1},
                                           PassCase{"one_short_of_a_batch", batch - 1},
                                           PassCase{"a_full_batch", batch},
                                           PassCase{"one_over_a_batch", batch + 1},
                                           PassCase{"two_batches_and_some", 2 * batch + 3}),
                         RowLabel());

TEST_F(ParkedBatchesTest, FinishedJobsLeaveNeitherRecordNorLockFile) {
    const std::vector<fs::path> records = park_many(batch + 2);
    service_->clear_faults();
    // The first two uploads fail, the rest go through and finish.
    service_->inject_fault(
        {{"path", "/api/addon/clips"}, {"method", "POST"}, {"status", 503}, {"times", 2}});
    (void)client_->retry_pending(fs::path());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i < 2) {
            EXPECT_EQ(tries_of(records[i]), 2) << records[i].filename();
            EXPECT_TRUE(fs::exists(JobLock::lock_path(records[i])));
        } else {
            EXPECT_FALSE(fs::exists(records[i])) << records[i].filename();
            EXPECT_FALSE(fs::exists(JobLock::lock_path(records[i]))) << records[i].filename();
        }
    }
    EXPECT_EQ(count_ending(".tmp"), 0u);
}

// Only a re-park (one more try, a new error) waits for the batch; any other
// change of the record (an upload's clip id) must be written at once.
TEST_F(ParkedBatchesTest, OnlyTriesAndErrorMayWaitForTheBatch) {
    const fs::path record = park_many(1).front();
    const json on_disk = read_json(record);
    struct Case {
        const char* label;
        void (*change)(json& job);
        bool staged;
    };
    const Case cases[] = {
        {"one more try and a new error",
         [](json& job) {
             job["tries"] = 2;
             job["error"] = "HTTP 502: {}";
         },
         true},
        {"nothing changed", [](json&) {}, true},
        {"a clip id added", [](json& job) { job["clip_id"] = "c1"; }, false},
        {"a member gone", [](json& job) { job.erase("keep_last"); }, false},
        {"a member changed", [](json& job) { job["duration"] = 31.0; }, false},
        {"not an object", [](json& job) { job = json::array(); }, false},
    };
    for (const Case& k : cases) {
        DeferredParks parks([](const std::string&) {});
        std::optional<JobLock> lock = JobLock::try_acquire(record);
        ASSERT_TRUE(lock);
        parks.start_job(record, on_disk, std::move(*lock));
        json job = on_disk;
        k.change(job);
        EXPECT_EQ(parks.stage(record, job), k.staged) << k.label;
        EXPECT_FALSE(parks.stage(record, job)) << k.label << ": one record per job";
    }
}

// --- the helper killed in the middle of a pass -------------------------------

struct KillCase {
    const char* label;
    int after_uploads; // the helper is killed once the service has seen about this many
};
void PrintTo(const KillCase& row, std::ostream* out) {
    *out << row.label << " (after about " << row.after_uploads << " uploads)";
}

class KilledPass : public ParkedBatchesTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledPass, EveryRecordIsItsOldOrItsNewVersion) {
    const std::vector<fs::path> records = park_many(2 * batch + 30);
    HelperProcess helper(process_args(), env());
    for (int i = 0; i < 4000 && upload_requests() < GetParam().after_uploads; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    helper.kill(hard_kill);
    const int exit = helper.wait();
    const int tried = upload_requests();

    int counted = 0;
    for (const fs::path& record : records) {
        const long long tries = tries_of(record);
        EXPECT_TRUE(tries == 1 || tries == 2) << record.filename() << ": " << read_text(record);
        counted += tries == 2;
    }
    EXPECT_LE(counted, tried) << "a try is only counted for a job that was tried";
    if (exit == 0) {
        // The run ended before the kill: then every try was counted.
        EXPECT_EQ(counted, static_cast<int>(records.size()));
    }

    // What the killed run left (staged files, held locks) does not stop the next one.
    const HelperResult next = run_helper(process_args(), env());
    ASSERT_EQ(next.exit_code, 0) << next.err;
    for (const fs::path& record : records) {
        const long long tries = tries_of(record);
        EXPECT_TRUE(tries == 2 || tries == 3) << record.filename() << ": " << read_text(record);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledPass,
                         ::testing::Values(KillCase{"at_the_first_job", 1},
                                           KillCase{"inside_the_first_batch", 40},
                                           KillCase{"inside_the_second_batch", 90},
                                           KillCase{"near_the_end", 150}),
                         RowLabel());

// --- another process finishing jobs while the pass runs ---------------------

TEST_F(ParkedBatchesTest, JobFinishedElsewhereDuringThePassDoesNotComeBack) {
    const std::vector<fs::path> records = park_many(3 * batch);
    HelperProcess helper(process_args(), env());
    for (int i = 0; i < 4000 && upload_requests() < 10; ++i) {
        std::this_thread::sleep_for(1ms);
    }

    // This process is the other pass: it finishes whatever job among the
    // older half it can lock (its record goes, then its lock), as a pass that
    // uploaded the clip would. A job the helper has re-parked but not yet
    // committed must still be locked.
    std::set<fs::path> finished;
    int found_locked = 0;
    const std::size_t older_half = records.size() / 2;
    // Once the helper is done every lock is free, so this ends.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (finished.size() < older_half && std::chrono::steady_clock::now() < give_up) {
        for (std::size_t i = 0; i < older_half; ++i) {
            if (finished.count(records[i]) != 0) {
                continue;
            }
            std::optional<JobLock> lock = JobLock::try_acquire(records[i]);
            if (!lock) {
                ++found_locked;
                continue;
            }
            if (fs::remove(records[i])) {
                finished.insert(records[i]);
            }
        }
    }
    ASSERT_EQ(helper.wait(), 0) << helper.err();

    EXPECT_GT(found_locked, 0) << "the helper held jobs while this process looked";
    EXPECT_FALSE(finished.empty()) << "this process finished some jobs";
    for (const fs::path& record : finished) {
        EXPECT_FALSE(fs::exists(record)) << record.filename() << " came back";
    }
    for (const fs::path& record : records) {
        if (finished.count(record) == 0) {
            EXPECT_EQ(tries_of(record), 2) << record.filename();
        }
    }
}

} // namespace
} // namespace kestrune::testing
