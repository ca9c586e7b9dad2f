#pragma once

#include <cstdint>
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
// `max_bytes`, rotates first: path.1 -> path.2, path -> path.1. The file is
// opened per line so several helper processes can share it.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RotatingLogSink(std::filesystem::path path, std::uintmax_t max_bytes, int backups);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    void rotate();

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backups_;
};

} // namespace kestrune::cli
