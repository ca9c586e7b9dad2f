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

// A parked job as its turn finds it: locked and read, nothing changed yet, so
// a pass that stops before that turn leaves the job as it was.
struct Visit {
    std::optional<JobLock> lock; // none: another live process runs the job
    std::optional<std::string> lock_failure;
    ReadResult read = Gone{};
    bool raw_gone = false;
};

Visit visit(const fs::path& record) {
    Visit seen;
    try {
        seen.lock = JobLock::try_acquire(record);
    } catch (const std::exception& failure) {
        seen.lock_failure = failure.what();
        return seen;
    }
    if (seen.lock) {
        seen.read = read_job(record);
        if (const auto* job = std::get_if<ClipJob>(&seen.read)) {
            seen.raw_gone = raw_is_gone(platform::utf8_path(text_or(*job, "raw")));
        }
    }
    return seen;
}

// Visits the job after the running one while the service answers its upload.
// That is time the pass would wait anyway, and a job's turn that finds its
// visit done goes straight to its upload.
class NextVisit final : public LookAhead {
  public:
    NextVisit(const fs::path& pending, const std::vector<std::string>& names)
        : pending_(pending), names_(names) {}

    // The visit of job `index`: the one made ahead, else one made now.
    Visit take(std::size_t index) {
        next_ = index + 1;
        if (ahead_ && ahead_index_ == index) {
            Visit seen = std::move(*ahead_);
            ahead_.reset();
            return seen;
        }
        ahead_.reset();
        return visit(pending_ / platform::utf8_path(names_[index]));
    }

    void prepare() noexcept override {
        if (ahead_ || next_ >= names_.size()) {
            return;
        }
        try {
            ahead_ = visit(pending_ / platform::utf8_path(names_[next_]));
            ahead_index_ = next_;
        } catch (...) {
            ahead_.reset(); // its turn visits it again and meets the failure itself
        }
    }

    void release() noexcept override { ahead_.reset(); }

  private:
    const fs::path& pending_;
    const std::vector<std::string>& names_;
    std::size_t next_ = 0;
    std::optional<Visit> ahead_;
    std::size_t ahead_index_ = 0;
};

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
        std::string name = platform::utf8_text(entry.path().filename());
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

    // Each job's upload visits the job after it (see NextVisit).
    NextVisit visits(pending, names);
    struct Unhook {
        PassState* pass;
        ~Unhook() { pass->look_ahead = nullptr; }
    } unhook{pass};
    pass->look_ahead = &visits;

    std::vector<JobOutcome> outcomes;
    std::optional<bool> linked_now; // asked once, at the first job waiting for a link
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (pass->unreachable) {
            // Each further job would wait out the same time-out: leave them
            // parked as they are (their "tries" unchanged) for the next pass.
            log("Kestrune: service unreachable, the other parked jobs wait for the next pass");
            break;
        }
        if (pass->unlinked) {
            log("Kestrune: this device is not linked; the other parked jobs wait for the next "
                "link");
            break;
        }
        const std::string& name = names[index];
        const fs::path record = pending / platform::utf8_path(name);
        Visit seen = visits.take(index);
        if (seen.lock_failure) {
            log("Kestrune: cannot lock " + name + ", skipped (" + *seen.lock_failure + ")");
            continue;
        }
        if (!seen.lock) {
            continue; // another live process is running this job
        }
        ReadResult& read = seen.read;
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
        const bool saving = text_or(job, STATE_KEY) == SAVING_STATE;
        if (seen.raw_gone && !saving) {
            remove_record(record); // the user deleted the clip: drop the job silently
            continue;
        }
        if (bool_or(job, WAITING_FOR_LINK_KEY, false)) {
            if (!linked_now) {
                linked_now = linked().has_value();
            }
            if (!*linked_now) {
                continue; // refused for its device: it waits for the next link
            }
        }
        if (bool_or(job, AFTER_STREAM_KEY, false)) {
            if (pass->live) {
                continue; // kept for after the stream, which is still on
            }
            job.erase(AFTER_STREAM_KEY);
            job.erase(REASON_KEY);
        }
        if (saving) {
            // Its run ended while the clip was being saved: finish that first.
            try {
                if (!_finish_saving(job, ffmpeg)) {
                    remove_record(record);
                    continue;
                }
            } catch (const std::exception& failure) {
                log("Kestrune: cannot save " + name + " yet: " + failure.what());
                try {
                    (void)_park(job, failure);
                } catch (const std::exception&) {
                    // Its record stays as it was; the next pass tries again.
                }
                continue;
            }
        }
        if (bool_or(job, "upload_unconfirmed", false) && member_or_null(job, "clip_id").is_null()) {
            // The service took this clip without naming it; sending it again
            // would count it twice. It stays here with its raw clip.
            log("Kestrune: " + name + " was uploaded but the service gave no clip id; kept, " +
                "not uploaded again");
            continue;
        }
        deferred.start_job(record, job, std::move(*seen.lock));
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
        const bool parked_here =
            stays_parked(outcome) && platform::utf8_path(text_or(outcome, "pending")) == record;
        if (!parked_here) {
            // A final outcome, or parked under its canonical name: this record is done.
            remove_record(record);
        }
        deferred.finish_job();
        if (!pass->drop_outcomes) {
            outcomes.push_back(std::move(outcome));
        }
    }
    visits.release(); // the job after an unreachable service's is left as it was
    deferred.finish_job();
    if (own_parks) {
        own_parks->commit();
    }

    sweep_leftovers(root_ / "Kestrune", [this](const std::string& line) { log(line); });

    // Lock files and previous records left by a process that was killed
    // mid-job, whose job is gone.
    // The record a ".<record>.lock" or ".<record>.prev" belongs to.
    auto record_of = [](const std::string& leftover) {
        return leftover.substr(1, leftover.size() - 1 - 5);
    };
    // `names` is sorted: no second copy of the queue's names to look them up.
    auto gone = [&](const std::string& record_name) {
        return !std::binary_search(names.begin(), names.end(), record_name) &&
               !fs::exists(pending / platform::utf8_path(record_name));
    };
    for (const std::string& previous_name : previous_names) {
        if (gone(record_of(previous_name))) {
            std::error_code ignored;
            fs::remove(pending / platform::utf8_path(previous_name), ignored);
        }
    }
    for (const std::string& lock_name : lock_names) {
        const std::string record_name = record_of(lock_name);
        if (gone(record_name)) {
            try {
                (void)JobLock::try_acquire(
                    pending / platform::utf8_path(record_name)); // released (deleted) at once
            } catch (const std::exception&) {
            }
        }
    }
    return outcomes;
}

} // namespace kestrune
