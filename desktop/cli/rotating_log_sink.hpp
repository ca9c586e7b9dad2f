#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <spdlog/sinks/base_sink.h>

namespace kestrune::cli {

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
