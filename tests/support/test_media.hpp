// Real media for tests, made and inspected with ffmpeg and ffprobe.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace kestrune::testing {

enum class Audio { tone, silence, none };

// A clip of a moving test picture; a keyframe every half second so cuts land close.
// Throws std::runtime_error when ffmpeg fails.
void make_clip(const std::filesystem::path& out, double seconds, Audio audio = Audio::tone,
               const std::string& size = "320x240");

// ffprobe's streams and format of a file as JSON; throws when it cannot be read.
nlohmann::json probe(const std::filesystem::path& media);

// The first stream of a kind ("video", "audio") in a probe, or null.
nlohmann::json stream_of(const nlohmann::json& probed, const std::string& kind);

} // namespace kestrune::testing
