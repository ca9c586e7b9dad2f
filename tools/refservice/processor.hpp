// Background workers that turn uploaded clips into Shorts, a bounded number at a time.
#pragma once

#include "options.hpp"
#include "store.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace refsvc {

class Processor {
  public:
    Processor(Settings& settings, Store& store, std::filesystem::path data_dir)
        : settings_(settings), store_(store), data_dir_(std::move(data_dir)) {}
    ~Processor() { stop(); }
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // Starts the workers; again after stop() too.
    void start(int workers);
    // Takes a stored clip; the settings of this moment decide how it ends.
    void submit(const std::string& clip_id);
    // Re-reads the settings; a change of "hold" lets held clips go on.
    void poke();
    // Waits for the workers to end their current jobs and discards the queued ones.
    void stop();

  private:
    struct Job {
        std::string clip_id;
        Options opts;
    };
    void work();
    void run(const Job& job);
    void finish_instantly(const Clip& clip, const Options& opts);

    Settings& settings_;
    Store& store_;
    std::filesystem::path data_dir_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

} // namespace refsvc
