// The retry queue: one pass over the parked jobs in the pending folder.
#include "kestrune/client.hpp"
#include "kestrune/deferred_parks.hpp"
#include "kestrune/job_lock.hpp"
#include "kestrune/pipeline.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/text_encoding.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>
#include <variant>

namespace kestrune {
namespace fs = std::filesystem;
using namespace pipeline;

namespace {

bool ends_with(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct Gone {};  // finished and removed by another pass meanwhile
struct Damaged { // cannot be read or decoded
    std::string reason;
};
using ReadResult = std::variant<ClipJob, Gone, Damaged>;

// A job record is a few hundred bytes; anything this large is not one.
constexpr std::size_t max_record_bytes = 1024 * 1024;

ReadResult read_job(const fs::path& record) {
    const std::optional<std::string> text = platform::read_regular_file(record, max_record_bytes);
    if (!text) {
        std::error_code error;
        if (!fs::exists(record, error) && !error) {
            return Gone{};
        }
        return Damaged{"cannot be read"};
    }
    ClipJob job = parse_or_discarded(*text);
    if (job.is_discarded()) {
        return Damaged{"not JSON"};
    }
    if (!job.is_object() || !job.contains("raw") || !job["raw"].is_string() ||
        job["raw"].get_ref<const std::string&>().empty()) {
        return Damaged{"no raw clip path"};
    }
    return job;
}

bool raw_is_gone(const fs::path& raw) {
    std::error_code error;
    return !fs::exists(raw, error) && !error;
}

} // namespace

std::vector<JobOutcome> Kestrune::retry_pending(const std::optional<fs::path>& ffmpeg,
                                                PassState* pass) const {
    PassState own_pass;
    if (pass == nullptr) {
        pass = &own_pass;
    }
    const fs::path pending = dirs().pending;
    std::vector<std::string> names;
    std::vector<std::string> lock_names;
    std::vector<std::string> previous_names;
    for (const auto& entry : fs::directory_iterator(pending)) {
        std::string name = entry.path().filename().string();
        if (ends_with(name, ".json")) {
            names.push_back(std::move(name));
        } else if (name.front() == '.' && ends_with(name, ".json.lock")) {
            lock_names.push_back(std::move(name));
        } else if (name.front() == '.' && ends_with(name, ".json.prev")) {
            previous_names.push_back(std::move(name));
        }
    }
    // The names begin with the time stamp: the oldest job comes first.
    std::sort(names.begin(), names.end());

    // Jobs that fail again are re-parked in batches: the caller's, when it
    // runs more jobs after the pass, else the pass's own, which lets go of
    // them (commits the deferred writes) when the pass ends, however it ends.
    std::optional<DeferredParks> own_parks;
    struct Detach {
        PassState* pass = nullptr;
        ~Detach() {
            if (pass != nullptr) {
                pass->deferred_parks = nullptr;
            }
        }
    } detach;
    if (pass->deferred_parks == nullptr) {
        own_parks.emplace([this](const std::string& line) { log(line); });
        pass->deferred_parks = &*own_parks;
        detach.pass = pass;
    }
    DeferredParks& deferred = *pass->deferred_parks;

    std::vector<JobOutcome> outcomes;
    for (const std::string& name : names) {
        if (pass->unreachable) {
            // Each further job would wait out the same time-out: leave them
            // parked as they are (their "tries" unchanged) for the next pass.
            log("Kestrune: service unreachable, the other parked jobs wait for the next pass");
            break;
        }
        const fs::path record = pending / name;
        std::optional<JobLock> lock;
        try {
            lock = JobLock::try_acquire(record);
        } catch (const std::exception& failure) {
            log("Kestrune: cannot lock " + name + ", skipped (" + failure.what() + ")");
            continue;
        }
        if (!lock) {
            continue; // another live process is running this job
        }
        ReadResult read = read_job(record);
        if (std::holds_alternative<Gone>(read)) {
            continue;
        }
        if (const auto* damaged = std::get_if<Damaged>(&read)) {
            // One bad file must not block the queue: move it out of the way
            // (its new name no longer ends in ".json") and go on.
            const fs::path aside = damaged_path(record);
            std::error_code error;
            fs::rename(record, aside, error);
            log("Kestrune: damaged job file " + name + " (" + damaged->reason + ")" +
                (error ? ", cannot move it aside: " + error.message()
                       : ", moved aside as " + aside.filename().string()));
            continue;
        }
        ClipJob& job = std::get<ClipJob>(read);
        if (raw_is_gone(platform::utf8_path(text_or(job, "raw")))) {
            remove_record(record); // the user deleted the clip: drop the job silently
            continue;
        }
        if (bool_or(job, "upload_unconfirmed", false) && member_or_null(job, "clip_id").is_null()) {
            // The service took this clip without naming it; sending it again
            // would count it twice. It stays here with its raw clip.
            log("Kestrune: " + name + " was uploaded but the service gave no clip id; kept, " +
                "not uploaded again");
            continue;
        }
        deferred.start_job(record, job, std::move(*lock));
        JobOutcome outcome;
        try {
            outcome = _run_job(job, ffmpeg, pass);
        } catch (const std::exception& failure) {
            // Not an outcome (a failed re-encode): _run_job parked the job again,
            // so it stays queued; the other jobs still get their turn.
            log("Kestrune: retry of " + name + " stopped: " + failure.what());
            deferred.finish_job();
            continue;
        }
        const bool parked_here = text_or(outcome, "status") == "pending" &&
                                 platform::utf8_path(text_or(outcome, "pending")) == record;
        if (!parked_here) {
            // A final outcome, or parked under its canonical name: this record is done.
            remove_record(record);
        }
        deferred.finish_job();
        outcomes.push_back(std::move(outcome));
    }
    deferred.finish_job();
    if (own_parks) {
        own_parks->commit();
    }

    // Lock files and previous records left by a process that was killed
    // mid-job, whose job is gone.
    const std::set<std::string> live(names.begin(), names.end());
    // The record a ".<record>.lock" or ".<record>.prev" belongs to.
    auto record_of = [](const std::string& leftover) {
        return leftover.substr(1, leftover.size() - 1 - 5);
    };
    auto gone = [&](const std::string& record_name) {
        return live.count(record_name) == 0 && !fs::exists(pending / record_name);
    };
    for (const std::string& previous_name : previous_names) {
        if (gone(record_of(previous_name))) {
            std::error_code ignored;
            fs::remove(pending / previous_name, ignored);
        }
    }
    for (const std::string& lock_name : lock_names) {
        const std::string record_name = record_of(lock_name);
        if (gone(record_name)) {
            try {
                (void)JobLock::try_acquire(pending / record_name); // released (deleted) at once
            } catch (const std::exception&) {
            }
        }
    }
    return outcomes;
}

} // namespace kestrune
