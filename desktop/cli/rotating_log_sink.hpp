#pragma once

#include "kestrune/platform/files.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <string_view>

namespace kestrune::cli {

// The longest log line kept (without its newline); longer ones end in "…".
inline constexpr std::size_t MAX_LINE_BYTES = 8192;

// One formatted log line as written: control characters escaped (\n, \r,
// \t, \xNN), cut to `max_bytes`, ending in one newline.
std::string log_line(std::string_view formatted, std::size_t max_bytes = MAX_LINE_BYTES);

// Appends each line to `path`; when a line would make the file reach
// `max_bytes`, rotates first: path.1 -> path.2, path -> path.1. Several helper
// processes share the file: it stays open between lines only while its name
// still leads to it, so after another process rotated or removed it the next
// line goes to the new file under the name. The log is a side file: when it
// cannot be made or opened (a read-only configuration folder), the lines are
// dropped and standard error says so once.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RotatingLogSink(std::filesystem::path path, std::uintmax_t max_bytes, int backups);
    ~RotatingLogSink() override;
    RotatingLogSink(const RotatingLogSink&) = delete;
    RotatingLogSink& operator=(const RotatingLogSink&) = delete;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    void rotate();
    void close_file();

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backups_;
    std::FILE* file_ = nullptr;
    platform::FileVersion opened_; // what file_ is
    bool said_unwritable_ = false;
};

} // namespace kestrune::cli
