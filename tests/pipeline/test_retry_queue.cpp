// The retry queue with the mended faults: damaged records
// are moved aside, records stay until the outcome is final, locked jobs are
// skipped.
#include "kestrune/errors.hpp"
#include "kestrune/ffmpeg.hpp"
#include "kestrune/job_lock.hpp"
#include "kestrune/pipeline.hpp"
#include "pipeline_fixture.hpp"

#include <fstream>
#include <functional>
#include <optional>

namespace kestrune::testing {
namespace {

// Drives the client's retry pass over a pending directory that each test fills by hand. A test
// parks real clips with their JSON records, bends one condition such as a service fault, a held
// lock, a missing clip or a damaged record, and then runs retry_pending. It judges the pass by the
// outcomes, the names left in the directory, the logged lines and the service's own request
// counts. Jobs run in the order of their file names, so the stamps chosen in a test decide who
// goes first. The sweep test at the end needs no service and calls the pipeline directly on a
// temporary tree.
class RetryTest : public ServiceTest {
  protected:
    // A parked job for a fresh raw clip, written as _park would have left it.
    fs::path park(const std::string& stamp, json extra = json::object()) {
        fs::create_directories(raw_dir());
        const fs::path raw = raw_dir() / (stamp + "_obs_raw.mp4");
        // The counter makes each parked clip a little longer than the last (2.1 s, 2.2 s and so
        // on), so two jobs in one test never carry the same clip. The record's duration stays at
        // 2.0 for all of them.
        make_clip(raw, 2 + 0.1 * static_cast<double>(++made_), Audio::tone, "160x90");
        json job{{"raw", raw.string()}, {"duration", 2.0},
                 {"keep_last", 60},     {"prefs", json::object()},
                 {"created", 1.0},      {"error", "HTTP 503: busy"},
                 {"tries", 1}};
        // Extras go in after the defaults, so a test can replace a value, as {"tries", 4} does, or
        // add a key the defaults lack, such as upload_unconfirmed.
        for (const auto& [key, value] : extra.items()) {
            job[key] = value;
        }
        const fs::path record = pipeline::parked_path(pending_dir(), raw);
        fs::create_directories(pending_dir());
        // The stream is a temporary, so the record is flushed and closed at the end of this
        // statement, before any pass can read it.
        std::ofstream(record) << dump_line(job);
        return record;
    }
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // Binary mode keeps the bytes as given on every platform, which the tests rely on when
        // they compare a file's text with what they wrote.
        std::ofstream(path, std::ios::binary) << text;
    }
    int made_ = 0;
};

// With no jobs the pass gives an empty list instead of failing, and the pending directory exists
// afterwards.
TEST_F(RetryTest, EmptyQueueGivesNothing) {
    EXPECT_TRUE(client_->retry_pending().empty());
    EXPECT_TRUE(fs::is_directory(pending_dir()));
}

// The newer stamp is parked first on purpose: the order of creation then contradicts the order of
// names, and only sorting by name puts the 33 job ahead of the 35 job.
TEST_F(RetryTest, OldestJobRunsFirstAndFinishedRecordsGo) {
    const fs::path newer = park("2024-05-01_21-07-35");
    const fs::path older = park("2024-05-01_21-07-33");
    const auto outcomes = client_->retry_pending();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(fs::path(outcomes[0]["raw"].get<std::string>()).filename(),
              "2024-05-01_21-07-33_obs_raw.mp4");
    EXPECT_EQ(fs::path(outcomes[1]["raw"].get<std::string>()).filename(),
              "2024-05-01_21-07-35_obs_raw.mp4");
    EXPECT_EQ(outcomes[0]["status"], "done");
    EXPECT_EQ(outcomes[1]["status"], "done");
    EXPECT_FALSE(fs::exists(newer));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(names_in(pending_dir()).empty()) << "no lock files either";
    EXPECT_EQ(service_->stats()["requests"]["GET /api/addon/me"], 1)
        << "one account request for the pass";
}

TEST_F(RetryTest, JobWhoseRawClipIsGoneIsDroppedSilently) {
    const fs::path record = park("2024-05-01_21-07-33");
    // Only the clip goes; the record still names it, so the pass has to notice the loss by
    // following the record's raw path.
    fs::remove(raw_dir() / "2024-05-01_21-07-33_obs_raw.mp4");
    EXPECT_TRUE(client_->retry_pending().empty());
    EXPECT_FALSE(fs::exists(record));
    // A parked job without its clip goes without a word, unlike a job in the "saving" state, whose
    // drop is logged.
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(uploads(), 0);
}

TEST_F(RetryTest, JobThatFailsAgainIsParkedUnderTheSameNameWithOneMoreTry) {
    // Starting at 4 instead of the default 1 shows that the count is carried on from the record:
    // one more failure must give 5, not 2.
    const fs::path record = park("2024-05-01_21-07-33", {{"tries", 4}});
    service_->inject_fault({{"path", "/api/addon/clips"}, {"method", "POST"}, {"status", 502}});
    const auto outcomes = client_->retry_pending();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0]["status"], "pending");
    EXPECT_EQ(outcomes[0]["pending"], record.string());
    const json job = read_json(record);
    EXPECT_EQ(job["tries"], 5);
    // The stored error joins the status and the body of the answer, here an empty JSON object, and
    // takes the place of the "HTTP 503: busy" that park wrote.
    EXPECT_EQ(job["error"], "HTTP 502: {}");
    // Exactly one record may remain. Parking again under a new name would leave two records for
    // one clip, and the next pass would upload it twice.
    EXPECT_EQ(parked(), std::vector<std::string>{record.filename().string()});
#if defined(__linux__)
    // The version it replaced stays beside it, for the next re-park to write over.
    EXPECT_EQ(read_json(pipeline::previous_record_path(record))["tries"], 4);
#endif

    service_->clear_faults();
    const auto finished = client_->retry_pending();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["status"], "done");
    // Success clears everything that belongs to the job, including the previous version kept by
    // the failed try.
    EXPECT_TRUE(names_in(pending_dir()).empty()) << "no record, lock or previous record left";
}

// A record is known by its name ending in .json. These names have .json in the middle or not at
// all, so the pass must neither run, rename nor delete them.
TEST_F(RetryTest, NamesThatAreNoJobRecordsAreLeftAlone) {
    write(pending_dir() / "notes.txt", "x");
    write(pending_dir() / "old.json.bad", "{");
    write(pending_dir() / ".a_raw.mp4.json.1234.tmp", "{");
    EXPECT_TRUE(client_->retry_pending().empty());
    // The vectors are compared in order, so this also needs names_in to return sorted names, with
    // the leading dot before the letters.
    EXPECT_EQ(names_in(pending_dir()),
              (std::vector<std::string>{".a_raw.mp4.json.1234.tmp", "notes.txt", "old.json.bad"}));
}

TEST_F(RetryTest, DamagedRecordsAreMovedAsideAndThePassGoesOn) {
    struct Case {
        const char* label;
        std::string name;
        std::string text;
    };
    // The rows fail at different depths: the first two do not parse, the third parses but is an
    // array, and the last two are objects whose raw path is absent or of the wrong type. Each must
    // be caught on its own, since a check for valid JSON alone would let three of them through.
    const Case cases[] = {
        {"not JSON", "2024-01-01_00-00-01_obs_raw.mp4.json", "{\"raw\": "},
        {"empty file", "2024-01-01_00-00-02_obs_raw.mp4.json", ""},
        {"not an object", "2024-01-01_00-00-03_obs_raw.mp4.json", "[1, 2]"},
        {"no raw path", "2024-01-01_00-00-04_obs_raw.mp4.json", "{\"duration\": 3}"},
        {"raw not a text", "2024-01-01_00-00-05_obs_raw.mp4.json", "{\"raw\": 5}"},
    };
    for (const auto& c : cases) {
        write(pending_dir() / c.name, c.text);
    }
    const fs::path good = park("2024-05-01_21-07-33"); // sorts after every damaged one

    const auto outcomes = client_->retry_pending();
    ASSERT_EQ(outcomes.size(), 1u) << "the good job still ran";
    EXPECT_EQ(outcomes[0]["status"], "done");
    for (const auto& c : cases) {
        EXPECT_FALSE(fs::exists(pending_dir() / c.name)) << c.label;
        // The damaged text survives byte for byte under the new name, so moving a record aside
        // loses nothing that could still be read by hand.
        EXPECT_EQ(read_text(pending_dir() / (c.name + ".bad")), c.text) << c.label;
        EXPECT_TRUE(logged("Kestrune: damaged job file " + c.name)) << c.label;
    }
    EXPECT_TRUE(parked().empty()) << "nothing left that ends in .json";

    // A second damaged file of the same name does not overwrite the first.
    write(pending_dir() / cases[0].name, "again");
    EXPECT_TRUE(client_->retry_pending().empty());
    // The plain .bad name is already taken by the first damaged file, so a number goes in before
    // the ending: x.json becomes x.json-2.bad. The result still does not end in .json and is not
    // picked up again.
    EXPECT_EQ(read_text(pending_dir() / "2024-01-01_00-00-01_obs_raw.mp4.json-2.bad"), "again");
}

TEST_F(RetryTest, UnreadableRecordIsMovedAside) {
    const fs::path record = pending_dir() / "2024-01-01_00-00-01_obs_raw.mp4.json";
    // This also creates the pending directory itself. A folder fails at reading, before any
    // parsing, and so takes another path than the damaged texts above.
    fs::create_directories(record); // a folder where a file should be: cannot be read
    const fs::path good = park("2024-05-01_21-07-33");
    const auto outcomes = client_->retry_pending();
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(fs::exists(record.string() + ".bad"));
}

TEST_F(RetryTest, JobLockedByAnotherPassIsSkipped) {
    const fs::path busy = park("2024-05-01_21-07-33");
    const fs::path free = park("2024-05-01_21-07-34");
    {
        // The lock lives until the end of this block. The first pass therefore meets a held lock,
        // and the second one, after the block, can take the job.
        auto held = JobLock::try_acquire(busy);
        ASSERT_TRUE(held.has_value());
        const auto outcomes = client_->retry_pending();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(fs::path(outcomes[0]["raw"].get<std::string>()).filename(),
                  "2024-05-01_21-07-34_obs_raw.mp4");
        EXPECT_TRUE(fs::exists(busy)) << "left to its holder";
        // A skipped job must not count as a failed try, so its record keeps the 1 it was parked
        // with.
        EXPECT_EQ(read_json(busy)["tries"], 1) << "untouched";
        EXPECT_EQ(uploads(), 1);
    }
    const auto later = client_->retry_pending();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]["status"], "done");
    EXPECT_EQ(uploads(), 2) << "each job uploaded once";
}

// Each upload's wait for the service visits the job after it ahead of its
// turn (locked and read); what the visit finds is dealt with at that turn.
TEST_F(RetryTest, JobsVisitedAheadAreDealtWithAtTheirTurn) {
    // Times of -1 keeps the fault in force for the whole pass, so every job that uploads is parked
    // again and the log shows one "queued for retry" line for each.
    service_->inject_fault(
        {{"path", "/api/addon/clips"}, {"method", "POST"}, {"status", 503}, {"times", -1}});
    // Ordinary jobs alternate with odd ones, so that each odd job is the one visited ahead during
    // an upload: the damaged record after the first job, the lost clip after the second, the
    // locked job after the third and the unconfirmed one after the fourth.
    const fs::path first = park("2024-05-01_21-07-31");
    const fs::path damaged = pending_dir() / "2024-05-01_21-07-32_obs_raw.mp4.json";
    write(damaged, "{\"raw\": ");
    const fs::path second = park("2024-05-01_21-07-33");
    const fs::path raw_gone = park("2024-05-01_21-07-34");
    fs::remove(raw_dir() / "2024-05-01_21-07-34_obs_raw.mp4");
    const fs::path third = park("2024-05-01_21-07-35");
    const fs::path busy = park("2024-05-01_21-07-36");
    const fs::path fourth = park("2024-05-01_21-07-37");
    const fs::path unconfirmed = park("2024-05-01_21-07-38", {{"upload_unconfirmed", true}});
    const fs::path last = park("2024-05-01_21-07-39");
    const std::string busy_before = read_text(busy);
    const std::string unconfirmed_before = read_text(unconfirmed);

    // An optional lets the test give the lock back with reset() as soon as the pass is over,
    // without a block of its own.
    std::optional<JobLock> held = JobLock::try_acquire(busy);
    ASSERT_TRUE(held.has_value());
    const auto outcomes = client_->retry_pending();
    held.reset();

    // Nine names are queued but only the five ordinary jobs give an outcome. The damaged, lost,
    // locked and unconfirmed ones add none.
    ASSERT_EQ(outcomes.size(), 5u);
    for (const fs::path& record : {first, second, third, fourth, last}) {
        EXPECT_EQ(read_json(record)["tries"], 2) << record.filename();
    }
    // One request for each ordinary job: a visit ahead locks and reads but must not send, and the
    // unconfirmed job is not uploaded again.
    EXPECT_EQ(service_->stats()["requests"]["POST /api/addon/clips"], 5);
    EXPECT_EQ(read_text(pending_dir() / (damaged.filename().string() + ".bad")), "{\"raw\": ");
    EXPECT_FALSE(fs::exists(raw_gone));
    EXPECT_EQ(read_text(busy), busy_before) << "left to its holder";
    EXPECT_EQ(read_text(unconfirmed), unconfirmed_before);

    // The notes come in the order of the jobs, each after the job before it was parked.
    const std::vector<std::string> log = lines();
    // The log is reduced to one word for each line of interest, so the check is about order and
    // not about wording. Lines that match none of the three patterns are passed over.
    std::vector<std::string> notes;
    for (const std::string& line : log) {
        if (line.rfind("Kestrune: queued for retry", 0) == 0) {
            notes.emplace_back("parked");
        } else if (line.rfind("Kestrune: damaged job file", 0) == 0) {
            notes.emplace_back("damaged");
        } else if (line.find("gave no clip id") != std::string::npos) {
            notes.emplace_back("unconfirmed");
        }
    }
    // Seven notes for nine jobs, since the lost clip and the locked job leave none. If the visit
    // ahead reported what it found at once, "damaged" would come before the first "parked".
    EXPECT_EQ(notes, (std::vector<std::string>{"parked", "damaged", "parked", "parked", "parked",
                                               "unconfirmed", "parked"}));
    // Nine names less the damaged one, which now ends in .bad, and the one whose clip was gone.
    EXPECT_EQ(parked().size(), 7u) << "no record lost, none added";
}

// The next job's visit holds its lock only while the service answers the
// upload: another pass may take that job while this one waits for its Short.
TEST_F(RetryTest, TheNextJobIsFreeWhileTheRunningOneWaitsForItsShort) {
    const fs::path running = park("2024-05-01_21-07-33");
    const fs::path next = park("2024-05-01_21-07-34");
    // The first status poll says the Short is still being made.
    service_->inject_fault({{"path", "/api/addon/clips/"},
                            {"method", "GET"},
                            {"status", 200},
                            {"body", "{\"status\": \"processing\"}"}});
    // Empty means that the wait never happened, which is a different failure from finding the lock
    // taken, so the two are checked apart below.
    std::optional<bool> next_was_free;
    // The first function takes the place of the client's waiting, so it runs at the very moment
    // the running job waits for its Short. The second gives a clock that stands still.
    client_->set_time(
        [&](double) {
            // This asks whether the optional is empty, not whether the answer was false, so only
            // the first wait is recorded.
            if (!next_was_free) {
                // The lock taken here is a temporary and is released at the end of the statement.
                // Keeping it would make the pass skip the next job, and the two outcomes below
                // would not come.
                next_was_free = JobLock::try_acquire(next).has_value();
            }
        },
        [] { return 0.0; });

    const auto outcomes = client_->retry_pending();
    ASSERT_TRUE(next_was_free.has_value()) << "the first job waited for its Short";
    EXPECT_TRUE(*next_was_free);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0]["status"], "done");
    EXPECT_EQ(outcomes[1]["status"], "done");
    EXPECT_TRUE(names_in(pending_dir()).empty());
}

TEST_F(RetryTest, FailedReencodeKeepsTheRecordAndTheOtherJobsRun) {
    const fs::path over = park("2024-05-01_21-07-33");
    const fs::path under = park("2024-05-01_21-07-34");
    // Only the first clip is over the limit (padded to 4 MiB, so the limit
    // still leaves a sane bitrate), and the ffmpeg that should shrink it fails.
    fs::resize_file(raw_dir() / "2024-05-01_21-07-33_obs_raw.mp4", 4 * 1048576);
    // The padded clip has 4194304 bytes against a limit of 3145728, so it needs the re-encode. The
    // other clip, about two seconds at 160x90, stays below the limit and never needs ffmpeg, which
    // is why it can finish with the broken one.
    service_->configure({{"max_bytes", 3 * 1048576}});
    const fs::path broken = failing_program(temp_->path() / "broken");

    const auto outcomes = client_->retry_pending(broken);
    // The failure shows in the record and in the log but not in the returned list, so a caller
    // that counts outcomes does not see this job.
    ASSERT_EQ(outcomes.size(), 1u) << "the failed re-encode is no outcome";
    EXPECT_EQ(outcomes[0]["status"], "done");
    EXPECT_FALSE(fs::exists(under));
    ASSERT_TRUE(fs::exists(over)) << "a failed re-encode never loses the job";
    const json job = read_json(over);
    EXPECT_EQ(job["tries"], 2);
    // rfind with position 0 tests for a prefix only. The rest of the text names the file and
    // varies.
    EXPECT_EQ(job["error"].get<std::string>().rfind("re-encode of ", 0), 0u) << job.dump();
    EXPECT_TRUE(logged("Kestrune: retry of " + over.filename().string() + " stopped: "));
}

TEST_F(RetryTest, RecordOfAJobKilledMidRunIsResumed) {
    // As process() leaves it before its first network step: no error, no tries.
    const fs::path record = park("2024-05-01_21-07-33");
    json job = read_json(record);
    job.erase("error");
    job.erase("tries");
    std::ofstream(record) << dump_line(job);
    // The file exists but nobody holds it. A lock must therefore depend on being held and not on
    // the file being there, or a killed run would block its job for good.
    std::ofstream(JobLock::lock_path(record)) << ""; // left by the killed process
    const auto outcomes = client_->retry_pending();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0]["status"], "done");
    EXPECT_TRUE(names_in(pending_dir()).empty());
}

TEST_F(RetryTest, LeftoversOfJobsWithoutARecordAreSweptAway) {
    // Neither of these two names has a record beside it, so no job can need them any more.
    write(pending_dir() / ".2024-05-01_21-07-33_obs_raw.mp4.json.lock", "");
    write(pending_dir() / ".2024-05-01_21-07-34_obs_raw.mp4.json.prev", "{}");
    const fs::path live = park("2024-05-01_21-07-35");
    write(pipeline::previous_record_path(live), "{}");
    // The failure keeps the live job parked. Had it finished, its lock and previous record would
    // go as well, and the test could not tell the sweep from the normal clean-up.
    service_->inject_fault({{"path", "/api/addon/clips"}, {"method", "POST"}, {"status", 503}});
    EXPECT_EQ(client_->retry_pending().size(), 1u);
    EXPECT_EQ(names_in(pending_dir()),
              (std::vector<std::string>{".2024-05-01_21-07-35_obs_raw.mp4.json.lock",
                                        ".2024-05-01_21-07-35_obs_raw.mp4.json.prev",
                                        "2024-05-01_21-07-35_obs_raw.mp4.json"}))
        << "a parked job keeps its own";
}

TEST_F(RetryTest, FinalRefusalRemovesTheRecord) {
    const fs::path record = park("2024-05-01_21-07-33");
    // 415 is a final status: trying again cannot help, so the outcome is an error and the record
    // goes. A 401 is treated differently, as the refused device test below shows.
    service_->inject_fault({{"path", "/api/addon/clips"}, {"method", "POST"}, {"status", 415}});
    const auto outcomes = client_->retry_pending();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0]["status"], "error");
    EXPECT_EQ(outcomes[0]["http"], 415);
    EXPECT_FALSE(fs::exists(record));
}

// A job recorded before its clip was saved, whose run ended mid-save.
enum class RawLeft { whole, cut, empty, missing, other_kind };

// One row of the table: what the ended run left on the disk and what the next pass must make of
// it. The label also becomes part of the test's name, so it has to be unique and made of letters
// and digits.
struct SavingCase {
    const char* label;
    RawLeft raw;
    bool replay_left;
    bool finished; // false: dropped with one line
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as raw bytes.
void PrintTo(const SavingCase& c, std::ostream* out) {
    *out << c.label;
}

class SavingJobTest : public RetryTest, public ::testing::WithParamInterface<SavingCase> {};

TEST_P(SavingJobTest, IsFinishedFromWhatIsLeftOrDroppedWithALine) {
    const SavingCase& c = GetParam();
    // The replay is always made and is removed further down when the row says so. The record names
    // it in both cases, so the pass has to look whether it is really there.
    const fs::path replay = make_long_media(media_dir(), "replay.mp4", 12);
    const fs::path raw = raw_dir() / "2024-05-01_21-07-33_obs_raw.mp4";
    fs::create_directories(raw_dir());
    // The trim is built outside the raw directory and planted from memory, so the raw directory
    // holds only what the row asks for. Its 5 seconds match the "seconds" of the record.
    const std::string whole_trim = [&] {
        const fs::path trimmed = media_dir() / "trimmed.mp4";
        make_clip(trimmed, 5, Audio::tone, "160x90");
        return read_text(trimmed);
    }();
    switch (c.raw) {
    case RawLeft::whole:
        write(raw, whole_trim);
        break;
    case RawLeft::cut:
        // Half the bytes stand for a save that was interrupted: the file is there and not empty,
        // so its existence alone must not pass for a finished clip.
        write(raw, whole_trim.substr(0, whole_trim.size() / 2));
        break;
    case RawLeft::empty:
        write(raw, "");
        break;
    case RawLeft::missing:
        break;
    case RawLeft::other_kind:
        // The bytes of an .mkv file go under the .mp4 name, with no replay to save from again. The
        // clip must then be sent as it is and not be dropped.
        write(raw, read_text(make_media(media_dir(), "clip.mkv", 3)));
        break;
    }
    if (!c.replay_left) {
        fs::remove(replay);
    }
    const fs::path record = pipeline::parked_path(pending_dir(), raw);
    // The "saving" state marks a record written before its clip was complete. It has no duration,
    // tries or error yet, but it already carries the replay and the length needed to cut the clip
    // again.
    write(record, dump_line(json{{"raw", raw.string()},
                                 {"state", "saving"},
                                 {"replay", replay.string()},
                                 {"seconds", 5},
                                 {"prefs", json::object()},
                                 {"created", 1.0},
                                 {"idempotency_key", "k-saving"}}));

    const auto outcomes = client_->retry_pending();
    // With neither a usable clip nor a replay nothing can be uploaded. The record goes, an empty
    // raw file goes with it, and one line says so.
    if (!c.finished) {
        EXPECT_TRUE(names_in(pending_dir()).empty());
        EXPECT_TRUE(outcomes.empty());
        EXPECT_TRUE(names_in(raw_dir()).empty()) << "no empty raw name left";
        EXPECT_TRUE(logged("Kestrune: dropped 2024-05-01_21-07-33_obs_raw.mp4"));
        EXPECT_EQ(uploads(), 0);
        return;
    }
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(uploads(), 1);
    const auto sent = service_clips();
    ASSERT_EQ(sent.size(), 1u);
    // The size is read after the pass, so for a clip that was saved again it is the new file that
    // must have been sent, not the remains.
    EXPECT_EQ(sent[0]["bytes"], fs::file_size(raw)) << "the clip as it is on the disk";
    if (c.raw == RawLeft::other_kind) {
        return; // this service gives back what it was sent: no Short of it
    }
    EXPECT_EQ(outcomes[0]["status"], "done") << outcomes[0].dump();
    EXPECT_TRUE(names_in(pending_dir()).empty());
    if (c.raw == RawLeft::whole) {
        // Equal bytes prove that the clip was not cut again. In this row the replay is gone, so
        // cutting again could not have worked anyway.
        EXPECT_EQ(read_text(raw), whole_trim) << "a whole clip is kept as it is";
    } else if (c.raw != RawLeft::other_kind) {
        const auto length = playable_duration(raw);
        ASSERT_TRUE(length) << "saved again from the replay";
        // The length must follow the record's 5 seconds, within 4.4 to 5.6, and not the 12 seconds
        // of the replay.
        EXPECT_NEAR(*length, 5, 0.6);
    }
}

// The empty name appears twice: with the replay it is filled again, without it the job is dropped.
// So the replay decides, not the state of the raw file alone.
const SavingCase SAVING_CASES[] = {
    {"WholeClipIsKept", RawLeft::whole, false, true},
    {"CutClipIsSavedAgain", RawLeft::cut, true, true},
    {"EmptyNameIsSavedInto", RawLeft::empty, true, true},
    {"MissingClipIsSavedAgain", RawLeft::missing, true, true},
    {"ClipOfAnotherKindWithoutItsReplayGoesAsItIs", RawLeft::other_kind, false, true},
    {"NeitherClipNorReplayIsDropped", RawLeft::empty, false, false},
    {"NothingAtAllIsDropped", RawLeft::missing, false, false},
};

// The labels serve as test names, so a failing row can be found and run by its name instead of by
// its index.
INSTANTIATE_TEST_SUITE_P(Saving, SavingJobTest, ::testing::ValuesIn(SAVING_CASES),
                         [](const ::testing::TestParamInfo<SavingCase>& row) {
                             return std::string(row.param.label);
                         });

TEST_F(RetryTest, ARefusedDeviceKeepsItsJobsUntilTheNextLink) {
    const fs::path first = park("2024-05-01_21-07-33");
    const fs::path second = park("2024-05-01_21-07-34");
    const std::string second_before = read_text(second);
    // The device is revoked on the service only. The client still holds its link and learns of the
    // refusal from the 401.
    service_->admin("POST",
                    "/admin/devices/" + device_["device_id"].get<std::string>() + "/revoke");

    auto outcomes = client_->retry_pending();
    ASSERT_EQ(outcomes.size(), 1u) << "the pass stops at the first refusal";
    EXPECT_EQ(outcomes[0]["status"], "error");
    EXPECT_EQ(outcomes[0]["http"], 401);
    EXPECT_EQ(outcomes[0]["pending"], first.string());
    // The mark makes later passes leave this job alone until there is a new link. Although 401 is
    // a final status, the record is kept, because the clip itself was not refused.
    EXPECT_EQ(read_json(first)["waiting_for_link"], true);
    EXPECT_EQ(read_text(second), second_before) << "left as it was";

    // Signed out: the other job meets the missing link once, without a
    // request; then both wait.
    client_->unlink();
    // The counters are cleared after unlink, so the check for no requests covers only the two
    // passes that follow.
    service_->admin("DELETE", "/admin/stats");
    // The first job already waits for a link and is passed over. The second meets the missing
    // link, gives its one outcome and is marked too, which is why the next pass returns nothing.
    outcomes = client_->retry_pending();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0]["pending"], second.string());
    EXPECT_TRUE(client_->retry_pending().empty());
    EXPECT_TRUE(service_->stats()["requests"].empty()) << service_->stats().dump();
    EXPECT_EQ(parked().size(), 2u);

    // Linked again: both upload.
    const nlohmann::json device = service_->create_device();
    // Saving a new link is all that is needed to set both waiting jobs free. The records are not
    // touched by hand.
    client_->store().save(ordered(device));
    outcomes = client_->retry_pending();
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome["status"], "done") << outcome.dump();
    }
    EXPECT_TRUE(parked().empty());
    EXPECT_EQ(uploads(), 2);
}

// Sets a file's time `age` back from now.
void age(const fs::path& path, std::chrono::minutes by) {
    // The time comes from the file clock itself, so it needs no conversion from the system clock,
    // whose epoch may differ.
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

TEST(SweepLeftovers, TakesOnlyOldFilesThatNoRunCanStillUse) {
    using namespace std::chrono_literals;
    TempDir temp;
    const fs::path tree = temp.path() / "Kestrune";
    struct Planted {
        const char* path;
        std::size_t size;
        std::chrono::minutes age;
        bool swept;
    };
    // Each rule has a row on both sides. A temporary file goes at 61 minutes and stays at 5. An
    // empty raw name goes unless a record for it exists. Unfinished .part and .upload files go
    // even with content, finished clips with content stay, and a name of no known kind stays even
    // when it is empty and old.
    const Planted planted[] = {
        {"pending/.2024-05-01_21-07-33_obs_raw.mp4.json.1f2e.tmp", 40, 61min, true},
        {"pending/.2024-05-01_21-07-34_obs_raw.mp4.json.1f2e.tmp", 40, 5min, false},
        {"raw/2024-05-01_21-07-35_obs_raw.mp4", 0, 120min, true},
        {"raw/2024-05-01_21-07-36_obs_raw.mp4", 0, 120min, false}, // its job is recorded
        {"pending/2024-05-01_21-07-36_obs_raw.mp4.json", 40, 120min, false},
        {"raw/2024-05-01_21-07-37_obs_raw.mp4", 5000, 120min, false},
        {"raw/2024-05-01_21-07-37_obs_raw.upload.mp4", 5000, 120min, true},
        {"formatted/2024-05-01_21-07-37_Kestrune.mp4", 0, 120min, true},
        {"formatted/2024-05-01_21-07-37_Kestrune-2.mp4.part", 3000, 120min, true},
        {"formatted/2024-05-01_21-07-38_Kestrune.mp4", 0, 2min, false},
        {"formatted/2024-05-01_21-07-33_Kestrune.mp4", 5000, 120min, false},
        {"formatted/notes.txt", 0, 120min, false},
        {".kestrune/2024-05-01_21-07-33.json", 200, 120min, false},
        {".kestrune/.2024-05-01_21-07-33.json.9a.tmp", 200, 120min, true},
    };
    for (const auto& file : planted) {
        const fs::path path = tree / file.path;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << std::string(file.size, 'x');
        // Ageing comes after writing, because writing sets the file's time to now.
        age(path, file.age);
    }
    std::vector<std::string> lines;
    pipeline::sweep_leftovers(tree, [&](const std::string& line) { lines.push_back(line); });
    for (const auto& file : planted) {
        EXPECT_EQ(fs::exists(tree / file.path), !file.swept) << file.path;
    }
    // One line gives the total, here the six rows marked as swept, instead of a line for each
    // file.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Kestrune: removed 6 leftover file(s) of runs that ended mid-step"}));

    // Looked at once an hour: a leftover that turns old meanwhile waits for the next look.
    const fs::path later = tree / "formatted" / "2024-05-01_21-07-39_Kestrune.mp4";
    std::ofstream(later) << "";
    age(later, 120min);
    // The leftover is old enough, but the first sweep has just looked, so this call must leave it.
    // Both calls here also pass an empty log function.
    pipeline::sweep_leftovers(tree, {});
    EXPECT_TRUE(fs::exists(later));
    // The time of this file records the last look. Setting it back 61 minutes has the same effect
    // as waiting out the hour, and the next call sweeps again.
    age(tree / ".kestrune" / ".swept", 61min);
    pipeline::sweep_leftovers(tree, {});
    EXPECT_FALSE(fs::exists(later));
}

} // namespace
} // namespace kestrune::testing
