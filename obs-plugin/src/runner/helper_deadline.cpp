#include "runner/helper_deadline.hpp"

#include "updater/download_bound.hpp"

#include <QLatin1String>

namespace kestrune {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// One request or a few to the service, each bounded by its own 60 s limits.
constexpr milliseconds shortRun = seconds(60);

struct Deadline {
    const char* flag;
    milliseconds limit;
};

// A code stays valid for 15 minutes; a user who has not approved it by then
// clicks Connect account again rather than waiting on renewed codes.
constexpr milliseconds linkRun = minutes(20);
// A clip's run ended early keeps its job (the next pass resumes it), but
// loses the step it was in, so this is past the helper's own worst case:
// trim and re-encode (12 minutes), the upload at its slowest (15), the
// service's 30 minutes of work and the downloads (10 each), after the parked
// jobs it retries first.
constexpr milliseconds clipRun = minutes(180);
// The update check first, then the download at its own longest.
constexpr milliseconds updateRun = updater::DOWNLOAD_LONGEST + minutes(10);

constexpr Deadline deadlines[] = {
    {"--status", shortRun},           {"--recent", shortRun},
    {"--preview", shortRun},          {"--chat-get", shortRun},
    {"--chat-set", shortRun},         {"--poll-triggers", shortRun},
    {"--check-update", shortRun},     {"--link", linkRun},
    {"--process", clipRun},           {"--retry", clipRun},
    {"--download-update", updateRun},
};

} // namespace

milliseconds helperDeadline(const QStringList& arguments) {
    const QString operation = arguments.value(0);
    for (const Deadline& deadline : deadlines) {
        if (operation == QLatin1String(deadline.flag)) {
            return deadline.limit;
        }
    }
    return shortRun;
}

} // namespace kestrune
