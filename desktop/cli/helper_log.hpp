#pragma once

#include <filesystem>
#include <memory>
#include <spdlog/logger.h>

namespace kestrune::cli {

// "logs/helper.log" in the configuration folder.
std::filesystem::path helper_log_path();

// The "kestrune.helper" logger writing to the helper log (informational and
// above, rotated at 512 KiB with two backups). Calling it again replaces the
// file sink, so lines are never doubled.
std::shared_ptr<spdlog::logger> setup_log();

} // namespace kestrune::cli
