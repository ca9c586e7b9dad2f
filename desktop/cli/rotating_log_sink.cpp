#include "rotating_log_sink.hpp"

#include <cstdio>
#include <system_error>

namespace kestrune::cli {
namespace fs = std::filesystem;

RotatingLogSink::RotatingLogSink(fs::path path, std::uintmax_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    fs::create_directories(path_.parent_path());
}

void RotatingLogSink::rotate() {
    std::error_code ignored;
    auto numbered = [&](int n) { return fs::path(path_.string() + "." + std::to_string(n)); };
    fs::remove(numbered(backups_), ignored);
    for (int n = backups_ - 1; n >= 1; --n) {
        fs::rename(numbered(n), numbered(n + 1), ignored);
    }
    fs::rename(path_, numbered(1), ignored);
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path_, error);
    if (!error && size > 0 && size + line.size() >= max_bytes_) {
        rotate();
    }
    if (std::FILE* file = std::fopen(path_.string().c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
}

} // namespace kestrune::cli
