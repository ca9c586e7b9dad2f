/*
 * Keeps the device record in a JSON file and, where a credential store is in use, moves its token
 * there and leaves an "in_keyring" mark in the file. Loading reads the file through a cache
 * checked by file version, then fetches a marked token from the store or from the copy in memory.
 * A record without a usable token counts as no record. Locks guard both caches but are not held
 * during file reads or store calls, except that opening the store holds its own mutex.
 */
#include "kestrune/storage.hpp"

#include "kestrune/platform/credential_store.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/folders.hpp"

#include <algorithm>
#include <mutex>

namespace kestrune {
namespace fs = std::filesystem;

fs::path config_dir() {
    fs::path dir = platform::config_base() / "Kestrune";
    fs::create_directories(dir);
    return dir;
}

struct TokenStore::Keyring {
    // Opening the store takes round trips on the session bus; a request
    // asking whether the token is at hand must not wait for them.
    std::mutex open_mutex; // taken before `mutex`
    // Guards the fields below and is held only briefly, so load_at_hand never waits for the store
    // to open or answer.
    std::mutex mutex;
    bool opened = false;
    std::shared_ptr<platform::CredentialStore> store;
    // The last token read, and the device file (text and time) it was read for:
    // the store is asked once per run, not for every request. A rewritten
    // file (a new link, another process's save) asks again.
    std::string cached_for;
    // Empty also when the store had no token, so that answer is not reused and the next load asks
    // again.
    std::optional<std::string> cached_token;
};

// The last file read with the version it belongs to; both change under the mutex. The read is
// const and shared, so a caller keeps its own after a newer one replaces it.
struct TokenStore::FileCache {
    std::mutex mutex;
    platform::FileVersion version;
    std::shared_ptr<const FileRead> read;
};

TokenStore::TokenStore(std::optional<fs::path> path, std::string service)
    : service_(std::move(service)), file_cache_(std::make_shared<FileCache>()) {
    // An explicit path leaves keyring_ null, which keeps the token in the file.
    if (path) {
        path_ = std::move(*path);
    } else {
        path_ = config_dir() / "device.json";
        keyring_ = std::make_shared<Keyring>();
    }
}

TokenStore::TokenStore(fs::path path, std::shared_ptr<platform::CredentialStore> keyring,
                       std::string service)
    : path_(std::move(path)), service_(std::move(service)),
      file_cache_(std::make_shared<FileCache>()) {
    if (keyring) {
        keyring_ = std::make_shared<Keyring>();
        // A store handed in counts as opened, so credential_store never opens the system one.
        keyring_->opened = true;
        keyring_->store = std::move(keyring);
    }
}

// Opens the system store on first use. open_mutex makes a second caller wait for that result
// instead of opening it again, and a null result is remembered too.
std::shared_ptr<platform::CredentialStore> TokenStore::credential_store() const {
    if (!keyring_) {
        return nullptr;
    }
    const std::lock_guard opening(keyring_->open_mutex);
    {
        const std::lock_guard lock(keyring_->mutex);
        if (keyring_->opened) {
            return keyring_->store;
        }
    }
    auto store = platform::system_credential_store();
    const std::lock_guard lock(keyring_->mutex);
    keyring_->store = store;
    keyring_->opened = true;
    return store;
}

namespace {

// The store's account name: "device_id" as it is when a non-empty string, its JSON text when a
// number (42 gives "42"), otherwise "default". save and load must get the same name from a record,
// or the token is not found.
std::string account_of(const DeviceRecord& record) {
    const auto it = record.find("device_id");
    if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return it->get<std::string>();
    }
    if (it != record.end() && it->is_number()) {
        return it->dump();
    }
    return "default";
}

// Big enough for any record the service sends; a larger file is not one.
constexpr std::size_t max_record_bytes = 1024 * 1024;

} // namespace

bool is_device_token(const json& token) {
    if (!token.is_string()) {
        return false;
    }
    const auto& text = token.get_ref<const std::string&>();
    // Accepts 1 to 4096 printable ASCII characters. Bytes from 0x80 up fail whether char is signed
    // or not.
    return !text.empty() && text.size() <= 4096 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

bool is_device_record(const json& record) {
    return is_device_token(member_or_null(record, "device_token"));
}

// The text alone is not enough: with the token in the store, a new link for the same device can
// write identical text, and only the time tells them apart.
std::string TokenStore::keyring_cache_key(const DeviceRecord& record,
                                          const std::string& text) const {
    std::error_code no_time;
    const auto written = fs::last_write_time(path_, no_time);
    return account_of(record) + '\n' + std::to_string(written.time_since_epoch().count()) + '\n' +
           text;
}

std::optional<std::string> TokenStore::keyring_token(const DeviceRecord& record,
                                                     const std::string& cache_key) const {
    const std::string account = account_of(record);
    // Must come before the lock below: credential_store takes the same mutex, which is not
    // recursive.
    const auto store = credential_store();
    if (!store) {
        return std::nullopt;
    }
    {
        const std::lock_guard lock(keyring_->mutex);
        if (keyring_->cached_token && keyring_->cached_for == cache_key) {
            return keyring_->cached_token;
        }
    }
    // Asked without the mutex, so two threads may both ask; the later answer stays cached.
    auto secret = store->get(service_, account);
    const std::lock_guard lock(keyring_->mutex);
    keyring_->cached_for = cache_key;
    keyring_->cached_token = secret;
    return secret;
}

std::shared_ptr<const TokenStore::FileRead> TokenStore::read_file() const {
    const platform::FileVersion version = platform::file_version(path_);
    {
        const std::lock_guard lock(file_cache_->mutex);
        if (file_cache_->read && version.same_version(file_cache_->version)) {
            return file_cache_->read;
        }
    }
    // Not a plain file (a FIFO would block the run for ever), too big or
    // unreadable: not linked.
    std::optional<std::string> text = platform::read_regular_file(path_, max_record_bytes);
    if (!text) {
        const std::lock_guard lock(file_cache_->mutex);
        // Drops the old read, so a file that is gone does not leave its record behind.
        file_cache_->read.reset();
        return nullptr;
    }
    // Text that is not JSON is cached as well; load turns it away because it is not an object.
    json decoded = parse_or_discarded(*text);
    auto read = std::make_shared<const FileRead>(FileRead{std::move(*text), std::move(decoded)});
    // Changed again since the version was taken: the next read sees a newer
    // version and reads again, so the cache is never ahead.
    const std::lock_guard lock(file_cache_->mutex);
    file_cache_->version = version;
    file_cache_->read = read;
    return read;
}

std::optional<DeviceRecord> TokenStore::load() const {
    return load(nullptr);
}

// Loads without asking the store. With asks_keyring set, an empty result means the token is not in
// memory yet, not that the device is unlinked.
std::optional<DeviceRecord> TokenStore::load_at_hand(bool& asks_keyring) const {
    asks_keyring = false;
    return load(&asks_keyring);
}

std::optional<DeviceRecord> TokenStore::load(bool* asks_keyring) const {
    const std::shared_ptr<const FileRead> file = read_file();
    if (!file || !file->decoded.is_object()) {
        return std::nullopt;
    }
    // A copy, because the token is added to it below and the cached read is shared.
    DeviceRecord record = file->decoded;
    if (keyring_ && bool_or(record, "in_keyring", false)) {
        const std::string cache_key = keyring_cache_key(record, file->text);
        std::optional<std::string> secret;
        if (asks_keyring == nullptr) {
            secret = keyring_token(record, cache_key);
        } else {
            const std::lock_guard lock(keyring_->mutex);
            if (!keyring_->cached_token || keyring_->cached_for != cache_key) {
                *asks_keyring = true;
                return std::nullopt;
            }
            secret = keyring_->cached_token;
        }
        if (!secret) {
            return std::nullopt;
        }
        record["device_token"] = *secret;
    }
    if (!is_device_record(record)) {
        return std::nullopt;
    }
    return record;
}

void TokenStore::save(const DeviceRecord& record) const {
    DeviceRecord copy = record;
    // Only a usable token opens the store; any other record goes straight to the file.
    const auto store = is_device_record(copy) ? credential_store() : nullptr;
    if (store) {
        bool stored = false;
        try {
            stored =
                store->set(service_, account_of(copy), copy["device_token"].get<std::string>());
        } catch (const std::exception&) {
            stored = false;
        }
        if (stored) {
            // Erased only once the store has confirmed it; otherwise the token stays in the record
            // written to the file.
            copy.erase("device_token");
            copy["in_keyring"] = true;
        }
    }
    fs::create_directories(path_.parent_path());
    platform::write_file_atomic(path_, dump_line(copy), true);
}

void TokenStore::clear() const {
    std::error_code ignored;
    // The error code keeps a missing file from throwing. With the file gone, load finds no record.
    fs::remove(path_, ignored);
}

} // namespace kestrune
