/*
 * Gives the hostile-server tests a throwaway home for the helper and the hostile bytes to feed it.
 * A test links the home, runs the helper with the environment built here, and then reads back from
 * the output folders and the log what the helper left behind. The free functions at the end build
 * MP4 data of a chosen size and deeply nested JSON.
 */
#include "hostile_fixture.hpp"

#include "files.hpp"
#include "test_media.hpp"

namespace kestrune::hostile {
namespace fs = std::filesystem;

HostileHome::HostileHome() : home_(dir_.path() / "home") {
    fs::create_directories(home_);
}

fs::path HostileHome::config() const {
    return testing::helper_config(home_);
}

fs::path HostileHome::output(const std::string& folder) const {
    return home_ / "Videos" / "Kestrune" / folder;
}

testing::HelperEnv HostileHome::env(const HostileServer& server) const {
    testing::HelperEnv env{home_, server.url(), std::nullopt, {}, false};
    env.extra["KESTRUNE_DEADLINE_S"] = TEST_DEADLINE_S;
    return env;
}

void HostileHome::link(const std::string& token) const {
    testing::link_helper(home_, json{{"device_token", token}, {"login", "x"}});
}

// The clip is made at the first call and its path kept, so later calls reuse the same file.
fs::path HostileHome::replay() {
    if (replay_.empty()) {
        replay_ = dir_.path() / "replay.mp4";
        testing::make_clip(replay_, 3);
    }
    return replay_;
}

namespace {

// With the error_code a missing folder gives an empty list instead of an exception, as when the
// helper never created it.
std::vector<fs::directory_entry> entries(const fs::path& folder) {
    std::vector<fs::directory_entry> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        out.push_back(entry);
    }
    return out;
}

} // namespace

std::vector<std::string> HostileHome::videos() const {
    std::vector<std::string> names;
    for (const auto& entry : entries(output("formatted"))) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && entry.file_size() > 0 &&
            entry.path().extension() == ".mp4") {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> HostileHome::junk_in_formatted() const {
    std::vector<std::string> names;
    for (const auto& entry : entries(output("formatted"))) {
        // The exact opposite of the test in videos(), so each entry is in one list or the other;
        // an empty .mp4 counts as junk.
        const bool video =
            entry.is_regular_file() && entry.file_size() > 0 && entry.path().extension() == ".mp4";
        if (!video) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

std::vector<std::string> HostileHome::parked() const {
    std::vector<std::string> names;
    for (const auto& entry : entries(output("pending"))) {
        if (entry.path().extension() == ".json") {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

std::string HostileHome::helper_log() const {
    return testing::read_text(config() / "logs" / "helper.log");
}

namespace {

std::string be32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string box(std::string_view type, std::string_view payload) {
    // The size field counts its own 8-byte header: a payload of 100 gives 108.
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) +
           std::string(payload);
}

} // namespace

std::string mp4_bytes(std::size_t size) {
    // A file-type box, a movie header of 10 s and a media box filling the
    // rest: an MP4 as far as the client can tell without decoding it.
    std::string mvhd(100, '\0');
    // 10000 units at 1000 per second make the 10 s.
    mvhd.replace(12, 8, be32(1000) + be32(10000)); // time scale, duration
    std::string bytes =
        box("ftyp", std::string("isom\0\0\x02\0isomiso2", 16)) + box("moov", box("mvhd", mvhd));
    // The boxes so far take 24 + 116 = 140 bytes, so whole files start at 148. Smaller sizes are
    // cut, but never below the 24 bytes of the file-type box.
    if (size < bytes.size() + 8) {
        bytes.resize(std::max(size, std::size_t{24}), 'v'); // too small to be whole
        return bytes;
    }
    // For 1000 the payload is 852, which with its header and the 140 before it gives exactly 1000.
    return bytes + box("mdat", std::string(size - bytes.size() - 8, 'v'));
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace kestrune::hostile
