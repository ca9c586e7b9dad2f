// What the pipeline tests share: the reference service, a client pointed at
// it with a linked device and a private output tree, captured log lines,
// fake time for the waiting loop, and media made with ffmpeg.
#pragma once

#include "kestrune/client.hpp"
#include "ref_service.hpp"
#include "temp_dir.hpp"
#include "test_media.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

namespace fs = std::filesystem;

// A short clip (test pattern and tone, or silence) of `seconds` at `size`.
fs::path make_media(const fs::path& dir, const std::string& name, double seconds,
                    Audio audio = Audio::tone, const std::string& size = "160x90");

// A long clip made fast: a 3 s clip looped with a stream copy, cut at `seconds`.
fs::path make_long_media(const fs::path& dir, const std::string& name, double seconds);

// A program that prints nothing and exits with 1: an ffmpeg that always fails.
fs::path failing_program(const fs::path& dir, const std::string& name = "ffmpeg");

// The support library's JSON as the client's (key order kept as written).
json ordered(const nlohmann::json& value);

std::string read_text(const fs::path& path);

// File names in a folder, sorted; "" folder missing gives none.
std::vector<std::string> names_in(const fs::path& dir);

// A small tmpfs mounted at a folder for as long as it lives, where the
// machine lets a test mount one (as root); mounted() says whether it could.
class SmallDisk {
  public:
    SmallDisk(const fs::path& where, const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    bool grow(const std::string& size) const { return remount("size=" + size); }
    // Read-only from now on: even root can no longer write there.
    bool make_read_only() const { return remount("ro"); }

  private:
    bool remount(const std::string& options) const;
    fs::path where_;
    bool mounted_ = false;
};

// A file system of a few MiB that a test fills to the brim when it chooses: a
// tmpfs the test mounts at `where` (as root), or under Wine, where a Windows
// program cannot mount one, a folder on the tmpfs the test script mounted
// (KESTRUNE_TEST_SMALL_DISK). ready() says whether there is one; path() is the
// folder to use.
class FillableDisk {
  public:
    explicit FillableDisk(const fs::path& where);
    FillableDisk(const FillableDisk&) = delete;
    FillableDisk& operator=(const FillableDisk&) = delete;
    ~FillableDisk();
    bool ready() const { return ready_; }
    const fs::path& path() const { return path_; }
    // Takes all the free space but `leave` bytes; free() gives it back.
    void fill(std::uintmax_t leave);
    void free();

  private:
    std::optional<SmallDisk> mounted_;
    fs::path path_;
    fs::path filler_;
    bool ready_ = false;
};

// Time for Kestrune::wait: each sleep moves the clock on by the interval and
// pauses for `real_pause` so the service can get on with its work.
struct FakeTime {
    double now = 0;
    std::chrono::milliseconds real_pause{20};
    int sleeps = 0;
    void install(Kestrune& client);
};

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Command-line arguments of the service; clips finish at once by default.
    virtual std::vector<std::string> service_args() const { return {"--instant"}; }

    Kestrune make_client(const fs::path& root);
    std::vector<std::string> lines() const;
    bool logged(std::string_view fragment) const;

    fs::path out() const { return temp_->path() / "out"; }
    fs::path raw_dir() const { return out() / "Kestrune" / "raw"; }
    fs::path formatted_dir() const { return out() / "Kestrune" / "formatted"; }
    fs::path pending_dir() const { return out() / "Kestrune" / "pending"; }
    fs::path meta_dir() const { return out() / "Kestrune" / ".kestrune"; }
    fs::path media_dir() const { return temp_->path() / "media"; }
    // Parked job records (names ending in ".json") in the pending folder.
    std::vector<std::string> parked() const;
    json read_json(const fs::path& path) const;

    // The clips the service holds, oldest first.
    nlohmann::json service_clips() const;
    int uploads() const;

    std::unique_ptr<TempDir> temp_;
    std::unique_ptr<RefService> service_;
    nlohmann::json device_;
    std::unique_ptr<Kestrune> client_;
    FakeTime time_;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The same against a service that really makes the Shorts with ffmpeg.
class RealServiceTest : public ServiceTest {
  protected:
    std::vector<std::string> service_args() const override { return {}; }
};

} // namespace kestrune::testing
