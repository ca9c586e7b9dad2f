// A home for one helper run against the hostile server: a linked device, a
// replay clip when the case needs one, and the files planted outside the
// output tree that must stay unchanged.
#pragma once

#include "helper_process.hpp"
#include "hostile_server.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrune::hostile {

// Whole transfers end after this many seconds in these runs, so a stuck reply
// ends a test in seconds; the helper's real deadlines are far longer.
inline constexpr const char* TEST_DEADLINE_S = "3";

class HostileHome {
  public:
    HostileHome();

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path config() const;
    std::filesystem::path output(const std::string& folder) const; // raw, formatted, pending
    testing::HelperEnv env(const HostileServer& server) const;

    void link(const std::string& token = "tok") const;
    // A 3 s clip made with ffmpeg (made once per home).
    std::filesystem::path replay();
    // The non-empty ".mp4" files in "formatted" and every other name there.
    std::vector<std::string> videos() const;
    std::vector<std::string> junk_in_formatted() const;
    std::vector<std::string> parked() const;
    std::string helper_log() const;

  private:
    testing::TempDir dir_{"kestrune-hostile-"};
    std::filesystem::path home_;
    std::filesystem::path replay_;
};

// A small reply the helper accepts as a finished MP4: its boxes fill it, and
// its movie header declares a duration.
std::string mp4_bytes(std::size_t size);

// `[` repeated `depth` times, then the same number of `]`.
std::string nested(std::size_t depth);

} // namespace kestrune::hostile
