/*
 * Builds the logger behind the helper log: its place under the configuration folder, and a named
 * spdlog logger whose one sink is a RotatingLogSink.
 */
#include "helper_log.hpp"

#include "kestrune/storage.hpp"
#include "rotating_log_sink.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

namespace kestrune::cli {

std::filesystem::path helper_log_path() {
    return config_dir() / "logs" / "helper.log";
}

std::shared_ptr<spdlog::logger> setup_log() {
    constexpr std::uintmax_t max_bytes = 524288;
    auto sink = std::make_shared<RotatingLogSink>(helper_log_path(), max_bytes, 2);
    // The line must end in a bare newline: log_line strips just one \n, so a \r before it would be
    // written out as an escape.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%d %H:%M:%S,%e %v", spdlog::pattern_time_type::local, "\n"));

    auto logger = spdlog::get("kestrune.helper");
    if (!logger) {
        logger = std::make_shared<spdlog::logger>("kestrune.helper");
        spdlog::register_logger(logger);
    }
    logger->sinks().clear();
    logger->sinks().push_back(std::move(sink));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    return logger;
}

} // namespace kestrune::cli
