// Small rules of the clip pipeline: time stamps, file names, text cuts, the
// final statuses, unreachable services and the re-encode bitrate.
#include "kestrune/pipeline.hpp"
#include "kestrune/platform/crypto.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/local_time.hpp"
#include "kestrune/platform/random.hpp"
#include "kestrune/storage.hpp"
#include "kestrune/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace kestrune::pipeline {
namespace fs = std::filesystem;

// Rules without state of their own, shared by the steps that save, park and retry clips. The local
// time stamp made here starts a raw clip's name, and job_stamp cuts it out again. The paths of a
// job's record, its previous record and its damaged copy all derive from that name, so a change to
// one must fit the others.
std::string format_stamp(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    const std::tm local = platform::local_time(seconds);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(text, length);
}

// "2024-05-01_18-30-00_Game_raw.mp4" gives its first 19 characters, the stamp. A name without '-'
// at index 4 comes back whole, less the marker: "clip_raw.mp4" gives "clip".
std::string job_stamp(std::string_view raw_name) {
    std::string rest(raw_name);
    constexpr std::string_view marker = "_raw.mp4";
    for (auto at = rest.find(marker); at != std::string::npos; at = rest.find(marker, at)) {
        rest.erase(at, marker.size());
    }
    if (rest.size() >= 19 && rest[4] == '-') {
        return rest.substr(0, 19);
    }
    return rest;
}

std::string cut_text(std::string_view text, std::size_t count) {
    return std::string(utf8::first_characters(text, count));
}

bool is_final_status(int status) {
    return status == 400 || status == 401 || status == 403 || status == 413 || status == 415;
}

bool is_unreachable(const std::exception& failure) {
    const auto* transport = dynamic_cast<const TransportError*>(&failure);
    // StillProcessing never counts as unreachable, whatever kind it carries.
    if (transport == nullptr || dynamic_cast<const StillProcessing*>(&failure) != nullptr) {
        return false;
    }
    switch (transport->kind()) {
    case TransportKind::timeout:
    case TransportKind::refused:
    case TransportKind::dns:
    case TransportKind::tls:
    case TransportKind::network:
        return true;
    case TransportKind::protocol: // the service answered, badly: trying again soon won't help
    case TransportKind::file:     // the clip on this machine failed, not the service
    case TransportKind::closed:
        return false;
    }
    return false;
}

long long reencode_kbps(std::uint64_t limit, double duration) {
    // Bytes to kilobits per second: 25,000,000 bytes over 100 s give 2000, before the safety
    // factor and the audio share come off. The result can be zero or negative, so callers must
    // check it.
    const double budget = static_cast<double>(limit) * 8 / 1000 / duration * BITRATE_SAFETY;
    // A zero, negative or absurd duration must not turn into undefined behaviour.
    constexpr double most = 1e12;
    if (std::isnan(budget)) {
        return -AUDIO_KBPS;
    }
    return static_cast<long long>(std::trunc(std::clamp(budget, -most, most))) - AUDIO_KBPS;
}

std::string new_idempotency_key() {
    return platform::random_hex(16);
}

std::string idempotency_key(const json& job) {
    const std::string own = text_or(job, IDEMPOTENCY_KEY);
    if (!own.empty() && own.size() <= 255) {
        return own;
    }
    // Built only from fields stored in the record, so each retry of a job without a usable key
    // sends the same one.
    const json created = member_or_null(job, "created");
    return platform::hex(platform::sha256(text_or(job, "raw") + "\n" +
                                          (created.is_null() ? "" : dump_line(created))))
        .substr(0, 32);
}

bool stays_parked(const json& outcome) {
    return text_or(outcome, "status") == "pending" || !member_or_null(outcome, "pending").is_null();
}

fs::path parked_path(const fs::path& pending_dir, const fs::path& raw) {
    fs::path name = raw.filename();
    // Appended, not replacing the extension: "a_raw.mp4" becomes "a_raw.mp4.json", the name
    // has_record looks for.
    name += ".json";
    return pending_dir / name;
}

fs::path previous_record_path(const fs::path& record) {
    return platform::hidden_beside(record, ".prev");
}

void remove_record(const fs::path& record) {
    std::error_code ignored;
    // If this fails, the job stays queued and a later pass meets it again.
    fs::remove(record, ignored);
    fs::remove(previous_record_path(record), ignored);
}

fs::path damaged_path(const fs::path& record) {
    fs::path aside = record;
    aside += ".bad";
    return unique(aside);
}

} // namespace kestrune::pipeline
