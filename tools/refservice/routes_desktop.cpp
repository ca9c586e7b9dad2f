// The latest desktop version and its installer file.
#include "digest.hpp"
#include "http_util.hpp"

#include <fstream>
#include <map>
#include <spdlog/spdlog.h>

namespace refsvc {

namespace fs = std::filesystem;

namespace {

// The same bytes for the same size on every run, so digests can be compared across runs.
fs::path generated_installer(const fs::path& data_dir, std::uint64_t size) {
    // The size is part of the name, so files made for different sizes can lie side by side.
    const fs::path path = data_dir / ("installer-" + std::to_string(size) + ".exe");
    // An existing file is reused only if its length matches; otherwise it is generated again.
    if (fs::exists(path) && fs::file_size(path) == size)
        return path;
    const fs::path part = path.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        std::vector<char> buf(1 << 16);
        std::uint32_t state = 0x4b455354; // fixed seed
        std::uint64_t left = size;
        while (left > 0) {
            // The last block may be shorter than the 65536-byte buffer: a size of 100000 is
            // written as 65536 and then 34464 bytes.
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            for (std::size_t i = 0; i < n; ++i) {
                // Unsigned 32-bit arithmetic wraps by definition, so the sequence is the same on
                // each platform. Changing a constant or the seed changes the digest of each
                // generated file.
                state = state * 1664525u + 1013904223u;
                buf[i] = static_cast<char>(state >> 24);
            }
            out.write(buf.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    // Renamed only after the block above has closed the stream, so the final name does not stand
    // for a file still being written.
    fs::rename(part, path);
    return path;
}

struct Installer {
    fs::path path;
    std::string sha256;
};

// Digests are cached by file, size and time, so a replaced file is hashed again.
class InstallerCache {
  public:
    // Finds the configured or generated file and pairs its path with its digest. The file system
    // calls and the hashing may throw, for instance when the configured file is missing; both
    // routes catch that and answer 500.
    Installer get(const Options& opts, const fs::path& data_dir) {
        const fs::path path = opts.installer.empty()
                                  ? generated_installer(data_dir, opts.installer_size)
                                  : opts.installer;
        const auto size = fs::file_size(path);
        const auto stamp = fs::last_write_time(path).time_since_epoch().count();
        // A file of 1000 bytes gives a key like "setup.exe|1000|123456". A new size or write time
        // makes a new key, so the old digest is no longer found.
        const std::string key =
            path.string() + "|" + std::to_string(size) + "|" + std::to_string(stamp);
        // Held while hashing too, so a second request for the same file waits and then finds the
        // digest instead of hashing again.
        std::lock_guard lock(mutex_);
        auto it = digests_.find(key);
        if (it == digests_.end())
            it = digests_.emplace(key, sha256_file(path)).first;
        return {path, it->second};
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> digests_;
};

// Used both to build the advertised link and to check the download request, so the two cannot
// drift apart. Version 1.2.0 gives a name ending in "-1.2.0.exe".
std::string installer_path(const Options& opts) {
    return "/downloads/Kestrune-Setup-" + opts.latest_version + ".exe";
}

} // namespace

void add_desktop_routes(httplib::Server& srv, Service& svc) {
    // Both handlers copy this pointer, which keeps the cache alive after this function returns and
    // lets them share its digests.
    auto cache = std::make_shared<InstallerCache>();
    srv.Get("/api/desktop/latest", [&svc, cache](const httplib::Request& req,
                                                 httplib::Response& res) {
        const Options opts = svc.settings.get();
        Installer inst;
        try {
            inst = cache->get(opts, svc.data_dir);
        } catch (const std::exception& e) {
            reply_error(res, 500, std::string("installer not available: ") + e.what());
            return;
        }
        // A configured URL is passed on unchanged; otherwise the link points at the download route
        // below.
        const std::string url = !opts.installer_url.empty()
                                    ? opts.installer_url
                                    : link(svc, req, installer_path(opts),
                                           opts.absolute_installer_url || opts.absolute_urls);
        reply_json(res, 200,
                   {{"version", opts.latest_version},
                    {"url", url},
                    {"sha256", opts.installer_sha256.empty() ? inst.sha256 : opts.installer_sha256},
                    {"notes", opts.latest_notes}});
    });
    srv.Get(R"(/downloads/Kestrune-Setup-[^/]*\.exe)",
            [&svc, cache](const httplib::Request& req, httplib::Response& res) {
                const Options opts = svc.settings.get();
                // The route pattern accepts any version text, so this check limits it to the
                // current one; once latest_version changes, the old link gives 404.
                if (req.path != installer_path(opts)) {
                    reply_error(res, 404, "no such installer");
                    return;
                }
                try {
                    // Only the path is needed here, but get also fills the digest cache, so the
                    // first request for a file pays for the hashing.
                    serve_file(res, cache->get(opts, svc.data_dir).path, "application/octet-stream",
                               opts.installer_chunked);
                } catch (const std::exception& e) {
                    reply_error(res, 500, std::string("installer not available: ") + e.what());
                }
            });
}

} // namespace refsvc
