/*
 * Sets up what a pipeline test stands on and takes it down again: media made with ffmpeg, a
 * running reference service with one device, a client that reads that device's token from a
 * private folder, and small disks to fill. SetUp goes from folder to service, device, token file
 * and client, since each step uses the ones before it, and TearDown goes the other way. Clients
 * made here call back into the fixture's fake clock and its mutex-guarded list of log lines, so
 * they must not outlive the fixture.
 */
#include "pipeline_fixture.hpp"

#include "kestrune/platform/text_encoding.hpp"
#include "run_command.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {

fs::path make_media(const fs::path& dir, const std::string& name, double seconds, Audio audio,
                    const std::string& size) {
    fs::create_directories(dir);
    const fs::path path = dir / platform::utf8_path(name);
    make_clip(path, seconds, audio, size);
    return path;
}

// The seed is repeated without end, so `-t` alone stops the output: 130 s takes a little over 43
// passes of the 3 s seed. Packets are copied, not encoded, so the cut falls on a packet and the
// length is only close to `seconds`.
fs::path make_long_media(const fs::path& dir, const std::string& name, double seconds) {
    const fs::path seed = make_media(dir, "seed-" + name, 3);
    const fs::path path = dir / platform::utf8_path(name);
    const CommandResult r =
        run_command({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-stream_loop", "-1", "-i",
                     platform::utf8_text(seed), "-t", std::to_string(seconds), "-c", "copy",
                     platform::utf8_text(path)});
    if (r.exit_code != 0) {
        throw std::runtime_error("ffmpeg could not loop " + seed.string() + ": " + r.output);
    }
    fs::remove(seed);
    return path;
}

fs::path failing_program(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
#if defined(_WIN32)
    // Windows runs no scripts as programs: a copy of one that fails.
    const fs::path path = dir / (name + ".exe");
    fs::copy_file(platform::utf8_path(KESTRUNE_EXIT_ONE), path);
#else
    const fs::path path = dir / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is run; Linux refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\nexit 1\n";
    fs::permissions(path, fs::perms::owner_all);
#endif
    return path;
}

json ordered(const nlohmann::json& value) {
    return json::parse(value.dump());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Both callbacks keep a pointer to this object, so it must stay in place while the client can call
// them. A sleep of 5 s moves `now` by 5 but holds the thread for 20 ms by default.
void FakeTime::install(Kestrune& client) {
    client.set_time(
        [this](double seconds) {
            ++sleeps;
            now += seconds;
            if (real_pause.count() > 0) {
                std::this_thread::sleep_for(real_pause);
            }
        },
        [this] { return now; });
}

void ServiceTest::SetUp() {
    temp_ = std::make_unique<TempDir>("kestrune-pipeline-");
    service_ = std::make_unique<RefService>(service_args());
    device_ = service_->create_device();
    TokenStore(temp_->path() / "device.json").save(ordered(device_));
    client_ = std::make_unique<Kestrune>(make_client(out()));
}

void ServiceTest::TearDown() {
    client_.reset();
    service_.reset();
    temp_.reset();
}

Kestrune ServiceTest::make_client(const fs::path& root) {
    Kestrune::Options options;
    options.api = service_->url();
    options.store.emplace(temp_->path() / "device.json");
    options.root = root;
    options.log = [this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    };
    Kestrune client(std::move(options));
    time_.install(client);
    return client;
}

std::vector<std::string> ServiceTest::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool ServiceTest::logged(std::string_view fragment) const {
    for (const auto& line : lines()) {
        if (line.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> ServiceTest::parked() const {
    std::vector<std::string> records;
    for (const auto& name : names_in(pending_dir())) {
        // The size test comes first so that the subtraction cannot wrap, and it leaves out a file
        // named just ".json". "a.json" has 6 characters and is compared from position 1.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
            records.push_back(name);
        }
    }
    return records;
}

json ServiceTest::read_json(const fs::path& path) const {
    return json::parse(read_text(path));
}

nlohmann::json ServiceTest::service_clips() const {
    return service_->admin("GET", "/admin/clips")["clips"];
}

int ServiceTest::uploads() const {
    return service_->stats()["upload_total"].get<int>();
}

SmallDisk::SmallDisk(const fs::path& where, const std::string& size) : where_(where) {
    fs::create_directories(where);
    mounted_ =
        run_command({"mount", "-t", "tmpfs", "-o", "size=" + size, "kestrune-test", where.string()})
            .exit_code == 0;
}

SmallDisk::~SmallDisk() {
    if (mounted_) {
        run_command({"umount", where_.string()});
    }
}

bool SmallDisk::remount(const std::string& options) const {
    return mounted_ &&
           run_command({"mount", "-o", "remount," + options, where_.string()}).exit_code == 0;
}

FillableDisk::FillableDisk(const fs::path& where) {
    const char* given = std::getenv("KESTRUNE_TEST_SMALL_DISK");
    if (given != nullptr && *given != '\0') {
        // One folder of its own on the shared disk, emptied when done.
        path_ = platform::utf8_path(given) /
                (where.parent_path().filename().native() + fs::path::string_type(1, '-') +
                 where.filename().native());
        // The folder is named after the last two parts of `where` (/tmp/a/out gives a-out), which
        // keeps tests with different temporary folders apart. Leftovers under the same name go
        // first.
        fs::remove_all(path_);
        fs::create_directories(path_);
        ready_ = true;
    } else {
        mounted_.emplace(where, "8m");
        path_ = where;
        ready_ = mounted_->mounted();
    }
    filler_ = path_ / "filler.bin";
}

// Only a folder on the shared disk is deleted here; a tmpfs of its own is unmounted by SmallDisk.
// The error code keeps the destructor from throwing.
FillableDisk::~FillableDisk() {
    if (!mounted_ && ready_) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
}

void FillableDisk::fill(std::uintmax_t leave) {
    const std::uintmax_t available = fs::space(path_).available;
    // Unsigned, so the comparison prevents a wrap when less than `leave` is free. With 8 MiB free
    // and 16 KiB to leave, 8372224 bytes are written: 127 whole blocks and one of 49152.
    std::uintmax_t left = available > leave ? available - leave : 0;
    std::ofstream out(filler_, std::ios::binary | std::ios::app);
    const std::string block(65536, 'f');
    while (left > 0 && out) {
        const std::uintmax_t now = std::min<std::uintmax_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(now));
        left -= now;
    }
}

void FillableDisk::free() {
    fs::remove(filler_);
}

} // namespace kestrune::testing
