#include "rotating_log_sink.hpp"

#include "kestrune/platform/files.hpp"

#include <algorithm>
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
    auto numbered = [&](int n) {
        fs::path backup = path_;
        backup += "." + std::to_string(n);
        return backup;
    };
    fs::remove(numbered(backups_), ignored);
    for (int n = backups_ - 1; n >= 1; --n) {
        fs::rename(numbered(n), numbered(n + 1), ignored);
    }
    fs::rename(path_, numbered(1), ignored);
}

std::string log_line(std::string_view formatted, std::size_t max_bytes) {
    if (!formatted.empty() && formatted.back() == '\n') {
        formatted.remove_suffix(1);
    }
    std::string line;
    line.reserve(std::min(formatted.size(), max_bytes) + 8);
    for (const char c : formatted) {
        if (line.size() >= max_bytes) {
            // Cut on a character boundary.
            while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xc0) == 0x80) {
                line.pop_back();
            }
            if (!line.empty() && (static_cast<unsigned char>(line.back()) & 0x80) != 0) {
                line.pop_back();
            }
            line += "\u2026";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            // Text from outside must not start a line of its own in the log.
            static constexpr char hex[] = "0123456789abcdef";
            line += c == '\n'   ? std::string("\\n")
                    : c == '\r' ? std::string("\\r")
                    : c == '\t' ? std::string("\\t")
                                : std::string{'\\', 'x', hex[byte >> 4], hex[byte & 0x0f]};
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string line =
        log_line(std::string_view(formatted.data(), formatted.size()), MAX_LINE_BYTES);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path_, error);
    if (!error && size > 0 && size + line.size() >= max_bytes_) {
        rotate();
    }
    // Never through a link planted at the log's name.
    if (std::FILE* file = platform::open_for_append(path_)) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
}

} // namespace kestrune::cli
