/*
 * Appends log messages to one file, each as a single bounded line, and moves the file to numbered
 * backups when it would reach its size limit. Each message is formatted, cleaned by log_line, and
 * then the file now at the path is compared with the one held open, since another process may have
 * rotated it. The file is opened on the first message and again after every close.
 */
#include "rotating_log_sink.hpp"

#include "kestrune/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kestrune::cli {
namespace fs = std::filesystem;

RotatingLogSink::RotatingLogSink(fs::path path, std::uintmax_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    std::error_code unwritable;
    fs::create_directories(path_.parent_path(), unwritable); // opening the file then says why
}

RotatingLogSink::~RotatingLogSink() {
    close_file();
}

void RotatingLogSink::close_file() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

// The file must be closed first. Renaming runs from the highest number down so each target is
// free: with two backups, ".2" is removed, ".1" becomes ".2" and the log becomes ".1". Missing
// backups are simply passed over.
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
    // The 8 spare bytes cover an escape that overruns the limit by 3, the 3-byte ellipsis and the
    // newline.
    line.reserve(std::min(formatted.size(), max_bytes) + 8);
    for (const char c : formatted) {
        if (line.size() >= max_bytes) {
            // Cut on a character boundary.
            while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xc0) == 0x80) {
                // Continuation bytes go first, then their lead byte below, so a line ending in "é"
                // (c3 a9) loses both bytes, while an ASCII ending stays.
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
            // Other control bytes become two hex digits: 0x1b is written as \x1b.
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
    const platform::FileVersion named = platform::file_version(path_);
    // With a limit of 1000 and 900 bytes in the file, a 99-byte line still fits and a 100-byte one
    // rotates. An empty file is never rotated, however long the line.
    if (named.exists && named.size > 0 && named.size + line.size() >= max_bytes_) {
        close_file();
        rotate();
    } else if (file_ != nullptr && !named.same_file(opened_)) {
        close_file(); // rotated or removed by another process
    }
    if (file_ == nullptr) {
        // Never through a link planted at the log's name.
        file_ = platform::open_for_append(path_);
        opened_ = platform::file_version(file_);
    }
    if (file_ == nullptr && !said_unwritable_) {
        // Reported once per sink, but each later message tries to open the file again.
        said_unwritable_ = true;
        const std::string why = std::strerror(errno);
        std::fprintf(stderr, "Kestrune: cannot write the helper log %s (%s); going on without it\n",
                     path_.string().c_str(), why.c_str());
    }
    if (file_ != nullptr) {
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
        if (!opened_.known) {
            close_file(); // no way to tell later whether it is still the log
        }
    }
}

} // namespace kestrune::cli
