// A child process of a test whose output is read line by line while it runs,
// and whose standard input the test can write to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace meldtest {

class Child {
  public:
    // Environment changes for the child: a value sets, nothing removes.
    using Env = std::map<std::string, std::optional<std::string>>;

    // Starts `args` (the program is looked up on PATH); standard error goes
    // into the same lines as standard output.
    explicit Child(const std::vector<std::string>& args, const Env& env = {});
    ~Child(); // SIGTERM, then SIGKILL
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The first line from index `from` on that `match` accepts, waiting at most
    // `limit` (a guard against a hung child, not a measure); nothing if the
    // child ends or the limit passes first.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                         std::chrono::seconds limit = std::chrono::seconds(60),
                                         std::size_t from = 0);
    std::optional<std::string> wait_prefix(const std::string& prefix,
                                           std::chrono::seconds limit = std::chrono::seconds(60));

    std::vector<std::string> lines() const;
    std::string output() const; // every line so far, for failure messages
    void write(const std::string& text) const;
    // Waits for the end (at most `limit`); the exit code, or -signal.
    std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60));

  private:
    void read_output(int fd);

    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::thread reader_;
};

} // namespace meldtest
