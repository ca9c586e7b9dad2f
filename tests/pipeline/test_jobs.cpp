// One clip job against the reference service: outcomes,
// file names, the sidecar, the log lines, and which failures park the job.
#include "kestrune/errors.hpp"
#include "kestrune/job_lock.hpp"
#include "kestrune/pipeline.hpp"
#include "pipeline_fixture.hpp"
#include "test_values.hpp"

#include <fstream>

namespace kestrune::testing {
namespace {

// The stamp ends up in every name built from the job: second 33 gives 2024-05-01_21-07-33 at the
// front of the video and sidecar names. Loops therefore pass a new second on each round, so that
// one job's files and record cannot be taken for another's.
std::chrono::system_clock::time_point at_stamp(int second) {
    return local_time(2024, 5, 1, 21, 7, second);
}

// Two ways into a job. process() takes a replay from saving to outcome and stamps it with the real
// time, so names must be read back from the outcome. run_saved() fixes the stamp and hands a
// ready-made record to _run_job, so a test can write the expected names out in full.
class JobTest : public ServiceTest {
  protected:
    // The counter in the name gives each call its own source file, so a second replay in the same
    // test does not overwrite the first. The default 3 s is far below the 60 s the tests ask for,
    // so such a clip needs no trimming.
    fs::path replay(double seconds = 3, Audio audio = Audio::tone) {
        return make_media(media_dir(), "replay-" + std::to_string(++made_) + ".mp4", seconds,
                          audio);
    }
    // A saved job with a known stamp, run through _run_job.
    JobOutcome run_saved(int second, json prefs = json::object()) {
        const RawClip saved = client_->save_raw(replay(), 60, "obs", at_stamp(second));
        // The record is built by hand and has no idempotency_key, which the records of process()
        // do carry. It goes into the member so that a test can compare the outcome with
        // job_["raw"] after the run.
        job_ = json{{"raw", saved.path.string()},
                    {"duration", saved.duration},
                    {"keep_last", 60},
                    {"prefs", prefs},
                    {"created", 1.0}};
        return client_->_run_job(job_);
    }
    // The tests count on a fault being used up by the request it matches: after one fault() the
    // first try fails and retry_pending() gets through. Loops inject a new one on each round for
    // the same reason.
    void fault(const nlohmann::json& what) { service_->inject_fault(what); }
    ClipJob job_;
    // GoogleTest builds a new fixture object for each test, so the numbering starts again at
    // replay-1.
    int made_ = 0;
};

TEST_F(JobTest, NewClipEndsDoneWithItsVideoSidecarAndLogLines) {
    Prefs prefs;
    prefs.layout = "podcast";
    prefs.style = "neon";
    const JobOutcome outcome = client_->process(replay(), 60, "obs", prefs);
    ASSERT_EQ(outcome["status"], "done") << outcome.dump();
    // Comparing lists pins the order of the keys as well as their presence, and an extra key such
    // as "note" or "error" would fail too.
    EXPECT_EQ(keys_of(outcome), (std::vector<std::string>{"status", "raw", "formatted"}));

    const fs::path raw = outcome["raw"].get<std::string>();
    // process() chose the stamp, so it is taken from the raw clip's name; the expected video and
    // sidecar names are then built from it.
    const std::string stamp = pipeline::job_stamp(raw.filename().string());
    ASSERT_EQ(outcome["formatted"].size(), 1u);
    const fs::path video = outcome["formatted"][0].get<std::string>();
    EXPECT_EQ(video, formatted_dir() / (stamp + "_Kestrune.mp4"));
    EXPECT_GT(fs::file_size(video), 1000u);
    EXPECT_TRUE(fs::exists(raw)) << "the raw clip is never deleted";
    EXPECT_TRUE(parked().empty()) << "a finished job leaves no record";
    EXPECT_EQ(names_in(pending_dir()), std::vector<std::string>{}) << "nor a lock file";
    // The video is the sole file in the folder, so a leftover partial download would show up here.
    EXPECT_EQ(names_in(formatted_dir()), std::vector<std::string>{video.filename().string()});

    const json sidecar = read_json(meta_dir() / (stamp + ".json"));
    EXPECT_EQ(keys_of(sidecar), (std::vector<std::string>{"clip_id", "status", "raw", "formatted",
                                                          "titles", "layout", "style", "font"}));
    EXPECT_EQ(sidecar["status"], "done");
    EXPECT_EQ(sidecar["raw"], raw.string());
    EXPECT_EQ(sidecar["formatted"], json::array({video.string()}));
    EXPECT_EQ(sidecar["titles"], json::array({"Clip that!"}));
    EXPECT_EQ(sidecar["layout"], "podcast");
    EXPECT_EQ(sidecar["style"], "neon");
    EXPECT_EQ(sidecar["font"], "bebas");
    // The file's text is read because parsing would lose the layout. The 14 characters are the
    // brace, the newline, two spaces, nine for the quoted key and the colon.
    EXPECT_EQ(read_text(meta_dir() / (stamp + ".json")).substr(0, 14), "{\n  \"clip_id\":")
        << "indented by 2 spaces";

    const auto clip_id = sidecar["clip_id"].get<std::string>();
    // The complete log is compared, so a repeated status line or a change of order fails as well
    // as a missing line.
    const std::vector<std::string> expected{
        "Kestrune: saved " + raw.string(),
        "Kestrune: uploaded (1/100 this month)",
        "Kestrune: clip " + clip_id + " done",
        "Kestrune: formatted clip saved: " + video.string(),
    };
    EXPECT_EQ(lines(), expected);
}

// The log callback runs in the middle of process(), which makes it a window on the job's state on
// disk. The "saved" line has to come first, as it supplies the path from which the record's name
// is worked out.
TEST_F(JobTest, JobIsRecordedAndLockedBeforeItsFirstNetworkStep) {
    // Without this flag a run that never logged the upload would skip the checks inside the
    // callback and still pass.
    bool checked = false;
    fs::path record;
    client_->set_log([&](const std::string& line) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test
        // that does not search the rest.
        if (line.rfind("Kestrune: saved ", 0) == 0) {
            // "Kestrune: saved " is 16 characters long, so what remains is the path of the raw
            // clip.
            record = pipeline::parked_path(pending_dir(), line.substr(16));
        }
        if (line.rfind("Kestrune: uploaded", 0) == 0) {
            checked = true;
            EXPECT_TRUE(fs::exists(record)) << "recorded while it runs";
            const json job = read_json(record);
            EXPECT_EQ(keys_of(job),
                      (std::vector<std::string>{"raw", "duration", "keep_last", "prefs", "created",
                                                "idempotency_key"}));
            // The holder is the client in this same process, so the lock has to shut out a second
            // taker inside one process too. A lock that belonged to the process as a whole would
            // let this call succeed.
            EXPECT_FALSE(JobLock::try_acquire(record).has_value()) << "and locked";
        }
    });
    const JobOutcome outcome = client_->process(replay(), 60, "obs", Prefs{});
    EXPECT_TRUE(checked);
    EXPECT_EQ(outcome["status"], "done");
    EXPECT_FALSE(fs::exists(record)) << "removed once the outcome is final";
}

// Two kinds of number meet here. "_2" marks the second video of a clip, while "-2" avoids a name
// already in use. With Kestrune.mp4 taken, the first video becomes Kestrune-2.mp4 and the second,
// whose name is free, stays Kestrune_2.mp4.
TEST_F(JobTest, TwoVideosAreNumberedAndAnExistingNameIsNotReplaced) {
    service_->configure({{"videos_per_clip", 2}});
    // The folder must be made first, because ofstream does not create missing directories and the
    // older file would silently not exist.
    fs::create_directories(formatted_dir());
    std::ofstream(formatted_dir() / "2024-05-01_21-07-33_Kestrune.mp4") << "an older Short";
    const JobOutcome outcome = run_saved(33);
    ASSERT_EQ(outcome["status"], "done") << outcome.dump();
    EXPECT_EQ(outcome["formatted"],
              json::array({(formatted_dir() / "2024-05-01_21-07-33_Kestrune-2.mp4").string(),
                           (formatted_dir() / "2024-05-01_21-07-33_Kestrune_2.mp4").string()}));
    EXPECT_EQ(read_text(formatted_dir() / "2024-05-01_21-07-33_Kestrune.mp4"), "an older Short");
    const json sidecar = read_json(meta_dir() / "2024-05-01_21-07-33.json");
    EXPECT_EQ(sidecar["titles"], json::array({"Clip that!", "Clip that! (part 2)"}));
    // Each video must have reached its final name; a .part file left here would mean a download
    // that was not renamed or cleaned up.
    for (const auto& name : names_in(formatted_dir())) {
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
}

TEST_F(JobTest, AbsoluteDownloadUrlsAreUsedAsGiven) {
    service_->configure({{"absolute_urls", true}});
    const JobOutcome outcome = run_saved(35);
    ASSERT_EQ(outcome["status"], "done") << outcome.dump();
    EXPECT_EQ(outcome["formatted"].size(), 1u);
    EXPECT_GT(fs::file_size(outcome["formatted"][0].get<std::string>()), 1000u);
}

TEST_F(JobTest, DoneWithoutVideosGivesEmptyListsAndNone) {
    service_->configure({{"videos_per_clip", 0}});
    const JobOutcome outcome = run_saved(34);
    ASSERT_EQ(outcome["status"], "done") << outcome.dump();
    // An empty list, not null or a missing key, so a caller can loop over "formatted" without a
    // special case.
    EXPECT_EQ(outcome["formatted"], json::array());
    EXPECT_FALSE(outcome.contains("note"));
    EXPECT_EQ(lines().back(), "Kestrune: formatted clip saved: (none)");
    const json sidecar = read_json(meta_dir() / "2024-05-01_21-07-34.json");
    EXPECT_EQ(sidecar["formatted"], json::array());
    EXPECT_EQ(sidecar["titles"], json::array());
    // run_saved() sent empty prefs, so this layout cannot be an echo of the request.
    EXPECT_EQ(sidecar["layout"], "vtuber-bubble") << "the service's layout comes first";
}

TEST_F(JobTest, UnsuccessfulServiceResultsAreFinal) {
    struct Case {
        const char* status;
        const char* error;
    };
    const Case cases[] = {
        {"failed", "the service could not make a Short of this clip"},
        {"needs_review", "this clip needs a manual review before it is published"},
    };
    int second = 40;
    // The second is raised before use, so the cases run as 41 and 42 and each has its own raw
    // clip.
    for (const auto& c : cases) {
        service_->configure({{"final_status", c.status}});
        const JobOutcome outcome = run_saved(++second);
        // The whole object is compared: these results carry neither an "http" status, since the
        // requests themselves succeeded, nor a "pending" path.
        EXPECT_EQ(outcome, (json{{"status", c.status}, {"raw", job_["raw"]}, {"error", c.error}}))
            << c.status;
        EXPECT_EQ(lines().back(), std::string("Kestrune: clip ") + c.status + ": " + c.error);
        EXPECT_TRUE(parked().empty()) << c.status;
        EXPECT_TRUE(fs::exists(job_["raw"].get<std::string>())) << "the raw clip stays";
    }
    EXPECT_TRUE(names_in(formatted_dir()).empty());
}

// These statuses are answers that end the job at once: the outcome is "error" with the status
// under "http", and no record is left for retry_pending(). Compare OtherStatusesPark, where the
// job is kept.
TEST_F(JobTest, RefusalsAreFinalAndNotParked) {
    int second = 10;
    // (401 is the exception: see the retry queue's refused device.)
    for (int status : {400, 403, 413, 415}) {
        fault({{"path", "/api/addon/clips"},
               {"method", "POST"},
               {"status", status},
               {"body", {{"error", "refused " + std::to_string(status)}}}});
        const JobOutcome outcome = run_saved(++second);
        const std::string message =
            "HTTP " + std::to_string(status) + ": refused " + std::to_string(status);
        EXPECT_EQ(
            outcome,
            (json{{"status", "error"}, {"raw", job_["raw"]}, {"error", message}, {"http", status}}))
            << status;
        EXPECT_EQ(lines().back(), "Kestrune: " + message);
        EXPECT_TRUE(parked().empty()) << status;
    }
    // The fault answers in the service's place, so no clip was stored in any of the four rounds.
    EXPECT_EQ(uploads(), 0);
}

TEST_F(JobTest, ServiceRefusingTheSizeIsFinal) {
    // The service's own 413 (the client thinks the clip fits).
    fault({{"path", "/api/addon/me"}, {"status", 200}, {"body", {{"limits", json::object()}}}});
    // The faked reply above holds empty limits, so the client does not learn of the 1000 bytes and
    // sends the clip. Without it the client would act on the limit itself before uploading, as in
    // the next test.
    service_->configure({{"max_bytes", 1000}});
    const JobOutcome outcome = run_saved(20);
    EXPECT_EQ(outcome["status"], "error");
    EXPECT_EQ(outcome["http"], 413);
    EXPECT_TRUE(parked().empty());
}

TEST_F(JobTest, OverTheLimitWithoutFfmpegIsFinal) {
    service_->configure({{"max_bytes", 1000}});
    const RawClip saved = client_->save_raw(replay(), 60, "obs", at_stamp(21));
    ClipJob job{{"raw", saved.path.string()},
                {"duration", 3.0},
                {"keep_last", 60},
                {"prefs", json::object()},
                {"created", 1.0}};
    // The empty path stands for an ffmpeg that was not found. run_saved() has no parameter for it,
    // which is why the job is put together here.
    const JobOutcome outcome = client_->_run_job(job, fs::path());
    EXPECT_EQ(outcome["status"], "error");
    EXPECT_EQ(outcome["http"], 413);
    // The limit is shown in whole megabytes, so 1000 bytes reads as 0 MB.
    EXPECT_EQ(outcome["error"],
              "HTTP 413: clip is over 0 MB and ffmpeg isn't installed to shrink it");
    EXPECT_TRUE(parked().empty());
}

TEST_F(JobTest, UnlinkedDeviceIsA401WithoutNetwork) {
    client_->unlink();
    // Cleared after unlinking, so that a request counted below can only come from the job.
    service_->admin("DELETE", "/admin/stats");
    const JobOutcome outcome = run_saved(22);
    EXPECT_EQ(outcome["http"], 401);
    EXPECT_EQ(outcome["error"], "HTTP 401: not linked");
    EXPECT_TRUE(service_->stats()["requests"].empty()) << "nothing was sent";
}

// Statuses that leave the job queued. The outcome names the record instead of the error, which is
// kept inside the record.
TEST_F(JobTest, OtherStatusesPark) {
    int second = 0;
    for (int status : {404, 429, 500, 503}) {
        fault({{"path", "/api/addon/clips"}, {"method", "POST"}, {"status", status}});
        const JobOutcome outcome = run_saved(++second);
        const fs::path record =
            pipeline::parked_path(pending_dir(), job_["raw"].get<std::string>());
        EXPECT_EQ(outcome,
                  (json{{"status", "pending"}, {"raw", job_["raw"]}, {"pending", record.string()}}))
            << status;
    }
    // Seconds 1 to 4 gave four raw names and so four records; a shared name would have made one
    // replace another.
    EXPECT_EQ(parked().size(), 4u);
}

TEST_F(JobTest, ServiceUnavailableParksWithoutClipIdAndOneTry) {
    fault({{"path", "/api/addon/clips"},
           {"method", "POST"},
           {"status", 503},
           {"body", {{"error", "busy"}}}});
    const JobOutcome outcome = client_->process(replay(), 60, "obs", Prefs{});
    ASSERT_EQ(outcome["status"], "pending") << outcome.dump();
    const fs::path record = outcome["pending"].get<std::string>();
    EXPECT_EQ(record.parent_path(), pending_dir());
    EXPECT_EQ(record.filename().string(),
              fs::path(outcome["raw"].get<std::string>()).filename().string() + ".json");

    // Read as text first, because the checks on line breaks and spacing mean nothing once it is
    // parsed.
    const std::string text = read_text(record);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "no indentation";
    // nlohmann's plain dump() puts no space after the colon, so this holds the record to its own
    // one-line format with "raw" first.
    EXPECT_EQ(text.rfind("{\"raw\": ", 0), 0u) << text;
    const json job = json::parse(text);
    EXPECT_EQ(keys_of(job),
              (std::vector<std::string>{"raw", "duration", "keep_last", "prefs", "created",
                                        "idempotency_key", "error", "tries"}));
    // With no clip_id in the record, a retry has to start with the upload. The tests below that
    // fail after the upload expect the opposite.
    EXPECT_FALSE(job.contains("clip_id"));
    EXPECT_EQ(job["error"], "HTTP 503: busy");
    EXPECT_EQ(job["tries"], 1);
    EXPECT_EQ(job["keep_last"], 60) << "a 3 s replay asked for 60 s is not trimmed";
    EXPECT_EQ(lines().back(), "Kestrune: queued for retry (HTTP 503: busy)");
    EXPECT_EQ(uploads(), 0);
}

TEST_F(JobTest, DroppedUploadParksWithoutClipId) {
    // The connection breaks inside the request body, so the service never has a whole clip and its
    // upload count stays at 0.
    fault({{"path", "/api/addon/clips"}, {"method", "POST"}, {"drop_upload_after_bytes", 2000}});
    const JobOutcome outcome = client_->process(replay(), 60, "obs", Prefs{});
    ASSERT_EQ(outcome["status"], "pending") << outcome.dump();
    const json job = read_json(outcome["pending"].get<std::string>());
    EXPECT_FALSE(job.contains("clip_id"));
    EXPECT_EQ(job["tries"], 1);
    EXPECT_EQ(uploads(), 0);
}

TEST_F(JobTest, LostUploadReplyIsNotCountedTwice) {
    // The service stores the clip, then the connection is cut before its reply.
    fault({{"path", "/api/addon/clips"}, {"method", "POST"}, {"drop_download_after_bytes", 0}});
    const JobOutcome outcome = client_->process(replay(), 60, "obs", Prefs{});
    ASSERT_EQ(outcome["status"], "pending") << outcome.dump();
    const json parked_job = read_json(outcome["pending"].get<std::string>());
    EXPECT_FALSE(parked_job.contains("clip_id"));
    // The two sides now disagree: the service counts one upload, while the record has no clip_id
    // to show for it. The retry must send the clip again, and only the idempotency key tells the
    // service that it is the same one.
    ASSERT_EQ(uploads(), 1) << "the service has the clip";

    const auto retried = client_->retry_pending();
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0]["status"], "done") << retried[0].dump();
    EXPECT_EQ(uploads(), 1) << "the second try got the first upload's clip";
    EXPECT_EQ(service_clips().size(), 1u);
    // Gathers the key of each clip upload from the service's request log, in the order the
    // requests were logged.
    std::vector<std::string> keys;
    const nlohmann::json seen = service_->admin("GET", "/admin/requests");
    for (const auto& request : seen["requests"]) {
        if (request["method"] == "POST" && request["path"] == "/api/addon/clips") {
            for (const auto& header : request["headers"]) {
                if (header[0] == "Idempotency-Key") {
                    keys.push_back(header[1]);
                }
            }
        }
    }
    // Both tries must have sent a key; the check also guards the indexing below.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], keys[1]);
    // The key was written to the record and read back from there, so a retry by a later process
    // would send the same one.
    EXPECT_EQ(keys[0], parked_job["idempotency_key"]);
}

TEST_F(JobTest, LongErrorIsStoredCutButLoggedWhole) {
    const std::string text(500, 'e');
    fault({{"path", "/api/addon/clips"},
           {"method", "POST"},
           {"status", 503},
           {"body", {{"error", text}}}});
    const JobOutcome outcome = client_->process(replay(), 60, "obs", Prefs{});
    const json job = read_json(outcome["pending"].get<std::string>());
    const std::string whole = "HTTP 503: " + text;
    // The message is 510 characters: 10 for "HTTP 503: " and 500 of text. The record keeps the
    // first 300, so the prefix and 290 of the text.
    EXPECT_EQ(job["error"], whole.substr(0, 300));
    EXPECT_EQ(lines().back(), "Kestrune: queued for retry (" + whole + ")");
}

TEST_F(JobTest, DroppedDownloadParksWithClipIdAndLeavesNoPartFile) {
    fault({{"path", "/files/"}, {"drop_download_after_bytes", 4000}});
    const JobOutcome outcome = client_->process(replay(), 60, "obs", Prefs{});
    ASSERT_EQ(outcome["status"], "pending") << outcome.dump();
    const json job = read_json(outcome["pending"].get<std::string>());
    // The clip was uploaded before the download broke, and storing its id lets the retry go on
    // from there.
    EXPECT_TRUE(job.contains("clip_id"));
    EXPECT_TRUE(names_in(formatted_dir()).empty()) << "neither the .part nor the reserved name";

    const auto retried = client_->retry_pending();
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0]["status"], "done") << retried[0].dump();
    EXPECT_EQ(uploads(), 1) << "the retry skipped the upload";
    EXPECT_TRUE(parked().empty());
}

TEST_F(JobTest, MissingVideoParksWithClipId) {
    // A 404 for the video is no final refusal: the clip is known to the service, so the job waits
    // for another try.
    fault({{"path", "/files/"}, {"status", 404}, {"body", {{"error", "gone"}}}});
    const JobOutcome outcome = client_->process(replay(), 60, "obs", Prefs{});
    ASSERT_EQ(outcome["status"], "pending") << outcome.dump();
    const json job = read_json(outcome["pending"].get<std::string>());
    EXPECT_TRUE(job.contains("clip_id"));
    EXPECT_EQ(job["error"], "HTTP 404: gone");
}

TEST_F(JobTest, UncaughtFailureReachesTheCallerButTheJobStaysParked) {
    // A success reply that is not JSON: not an outcome, yet the clip is kept.
    fault({{"path", "/api/addon/me"},
           {"status", 200},
           {"body", "<html>"},
           {"content_type", "text/html"}});
    // The exception leaves no outcome to read a path from, so the record is found by listing the
    // folder.
    EXPECT_THROW(client_->process(replay(), 60, "obs", Prefs{}), DecodeError);
    const auto records = parked();
    ASSERT_EQ(records.size(), 1u);
    const json job = read_json(pending_dir() / records[0]);
    // The failed run counts as a try even though it ended in an exception.
    EXPECT_EQ(job["tries"], 1);
    EXPECT_FALSE(fs::exists(JobLock::lock_path(pending_dir() / records[0])))
        << "the lock went with the failure";
}

TEST_F(JobTest, FailedReencodeReachesTheCallerButTheJobStaysParked) {
    // The broken ffmpeg cannot tell the length (60 s is assumed): a large,
    // sparse replay keeps the limit's bitrate sane, so the re-encode is tried.
    const fs::path big = media_dir() / "big.mp4";
    // resize_file needs an existing file, so an empty one is created and closed before it is
    // stretched to 4 MiB.
    fs::create_directories(media_dir());
    std::ofstream(big).close();
    fs::resize_file(big, 4 * 1048576);
    // One MiB less than the file, so it must be re-encoded. Spread over the assumed 60 s, 3 MiB
    // leaves at most about 419 kbit/s; the 1000 bytes used in other tests would leave some 133
    // bit/s.
    service_->configure({{"max_bytes", 3 * 1048576}});
    const fs::path broken = failing_program(temp_->path() / "broken");
    EXPECT_THROW(client_->process(big, 60, "obs", Prefs{}, broken), pipeline::ReencodeError);
    const auto records = parked();
    ASSERT_EQ(records.size(), 1u);
    const json job = read_json(pending_dir() / records[0]);
    EXPECT_EQ(job["tries"], 1);
    // Only the start is compared, as the rest of the message depends on the run.
    EXPECT_EQ(job["error"].get<std::string>().rfind("re-encode of ", 0), 0u) << job.dump();
    EXPECT_TRUE(logged("Kestrune: queued for retry (re-encode of "));
}

TEST_F(JobTest, ReplayJustOverTheRequestedLengthKeepsItsDurationAndKeepLast) {
    // 0.4 s over the request is not worth a local cut: the clip goes out at its full 60.4 s, and
    // keep_last stays at 60 so that the service does the trimming.
    const fs::path source = make_long_media(media_dir(), "replay.mp4", 60.4);
    const JobOutcome outcome = client_->process(source, 60, "obs", Prefs{});
    ASSERT_EQ(outcome["status"], "done") << outcome.dump();
    const auto clips = service_clips();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_NEAR(clips[0]["duration"].get<double>(), 60.4, 1e-9) << "sent with one decimal";
    EXPECT_EQ(clips[0]["keep_last"], 60) << "the service trims";
}

TEST_F(JobTest, LongReplayIsTrimmedLocallyAndSentWithoutKeepLast) {
    const fs::path source = make_long_media(media_dir(), "replay.mp4", 300);
    // The upload is refused once so that there is a record to look at; a finished job would have
    // removed it.
    fault({{"path", "/api/addon/clips"}, {"method", "POST"}, {"status", 503}});
    const JobOutcome outcome = client_->process(source, 60, "obs", Prefs{});
    const json job = read_json(outcome["pending"].get<std::string>());
    // The cut is already made, so the record holds null and the retry sends no length to keep.
    // Otherwise the clip would be trimmed a second time.
    EXPECT_TRUE(job["keep_last"].is_null());
    EXPECT_LE(job["duration"].get<double>(), 60.0);

    const auto retried = client_->retry_pending();
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0]["status"], "done");
    const auto clips = service_clips();
    EXPECT_EQ(clips[0]["keep_last"], 0) << "no X-Clip-Keep-Last header";
    EXPECT_LE(clips[0]["duration"].get<double>(), 60.0);
}

// Runs on a fake clock: each sleep of the client moves time_.now on, while real_pause sets how
// long the sleep takes in real time. That allows a 30 minute wait in a test and still gives the
// service time to work.
class WaitTest : public RealServiceTest {};

TEST_F(WaitTest, TimeOutParksWithClipIdAndTheRetrySkipsTheUpload) {
    service_->configure({{"hold", true}});
    // The held clip cannot finish, so real waiting would gain nothing. At 5 s of fake time per
    // sleep, 360 sleeps make up the 1800 s.
    time_.real_pause = std::chrono::milliseconds(0);
    const JobOutcome outcome =
        client_->process(make_media(media_dir(), "replay.mp4", 2), 60, "obs", Prefs{});
    ASSERT_EQ(outcome["status"], "pending") << outcome.dump();
    EXPECT_GE(time_.now, 1800.0) << "waited the full 30 minutes (of fake time)";
    EXPECT_EQ(time_.sleeps, 360) << "one status request every 5 s";
    const json job = read_json(outcome["pending"].get<std::string>());
    ASSERT_TRUE(job.contains("clip_id"));
    EXPECT_EQ(job["error"], std::string(pipeline::WAIT_TIMEOUT_MESSAGE));
    EXPECT_EQ(job["tries"], 1);
    EXPECT_EQ(lines().back(),
              "Kestrune: queued for retry (" + std::string(pipeline::WAIT_TIMEOUT_MESSAGE) + ")");
    const auto logged_lines = lines();
    // Hundreds of replies gave the same status, and it was logged once.
    const auto status_lines =
        std::count_if(logged_lines.begin(), logged_lines.end(),
                      [](const auto& l) { return l.rfind("Kestrune: clip ", 0) == 0; });
    EXPECT_EQ(status_lines, 1) << "only a change of status is logged";

    service_->configure({{"hold", false}});
    // The service now needs real time to finish the clip. Without a pause the client could use up
    // its 30 fake minutes first and park the job again; with 100 ms per sleep, 360 sleeps give it
    // about 36 s.
    time_.real_pause = std::chrono::milliseconds(100);
    const auto retried = client_->retry_pending();
    ASSERT_EQ(retried.size(), 1u);
    ASSERT_EQ(retried[0]["status"], "done") << retried[0].dump();
    EXPECT_EQ(uploads(), 1) << "uploaded once, in the first try";
    EXPECT_TRUE(parked().empty());

    // A real Short: vertical 1080x1920.
    const auto probed = probe(retried[0]["formatted"][0].get<std::string>());
    EXPECT_EQ(stream_of(probed, "video")["width"], 1080);
    EXPECT_EQ(stream_of(probed, "video")["height"], 1920);
}

TEST_F(WaitTest, SilentClipCarriesTheNoSpeechNote) {
    time_.real_pause = std::chrono::milliseconds(100);
    const JobOutcome outcome = client_->process(
        make_media(media_dir(), "quiet.mp4", 2, Audio::silence), 60, "obs", Prefs{});
    ASSERT_EQ(outcome["status"], "done") << outcome.dump();
    EXPECT_EQ(outcome["note"], "No speech detected \u2014 captions skipped");
    // "note" comes last and is present only when there is something to say; the first test in
    // JobTest expects the same keys without it.
    EXPECT_EQ(keys_of(outcome), (std::vector<std::string>{"status", "raw", "formatted", "note"}));
}

} // namespace
} // namespace kestrune::testing
