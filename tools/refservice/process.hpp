// Runs helper programs (ffmpeg, ffprobe) without a shell, with a time limit, and lets
// the service end every one of them when it stops.
#pragma once

#include <string>
#include <vector>

namespace refsvc {

struct ProcResult {
    int exit_code = -1; // -1 when it could not start, was killed or timed out
    bool timed_out = false;
    std::string output; // standard output and standard error, the last 64 KiB
};

ProcResult run_process(const std::vector<std::string>& args, int timeout_s);

// Kills running children and refuses new ones; called once when the service stops.
void stop_all_processes();

// While one lives, running children are killed and new ones refused: the workers then
// finish their jobs at once (a reset waits for them).
class ProcessHold {
  public:
    ProcessHold();
    ~ProcessHold();
    ProcessHold(const ProcessHold&) = delete;
    ProcessHold& operator=(const ProcessHold&) = delete;
};

} // namespace refsvc
