#pragma once

#include "kestrune/json_text.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

namespace platform {
class CredentialStore;
} // namespace platform

// The linked device: the whole success reply of the device poll, with
// "device_token", "device_id" and "login" among its fields.
using DeviceRecord = json;

// A device token that may go into an Authorization header: 1 to 4096
// printable ASCII characters (no control characters, so no header can be
// smuggled in after it).
bool is_device_token(const json& token);

// A device poll's success reply that can be saved: an object with such a token.
bool is_device_record(const json& record);

// The per-user configuration folder "Kestrune" (created on every call).
std::filesystem::path config_dir();

// Where the device record lives and how its token is kept.
class TokenStore {
  public:
    static constexpr std::string_view default_service = "kestrune-addon";

    // No path: "device.json" in the configuration folder, with the token in
    // the OS credential store when one is reachable. An explicit path always
    // keeps the token in that file.
    explicit TokenStore(std::optional<std::filesystem::path> path = std::nullopt,
                        std::string service = std::string(default_service));

    // Test seam: an explicit path together with a credential store.
    TokenStore(std::filesystem::path path, std::shared_ptr<platform::CredentialStore> keyring,
               std::string service = std::string(default_service));

    // The record with "device_token" filled in, or nothing when not linked.
    std::optional<DeviceRecord> load() const;
    void save(const DeviceRecord& record) const;
    // Forgets the link; never fails.
    void clear() const;

    const std::filesystem::path& path() const { return path_; }
    // Whether the token goes to a credential store (opens the store to find out).
    bool uses_keyring() const { return credential_store() != nullptr; }
    // What load() gives when it needs no word from the credential store. When
    // it would ask the store (the record keeps the token there and this run
    // has not read it yet: a few round trips on the session bus, or a
    // prompt's while), nothing, and `asks_keyring` is set.
    std::optional<DeviceRecord> load_at_hand(bool& asks_keyring) const;

  private:
    // The OS store is opened on the first read or write of a token, not with
    // the TokenStore: it loads libsecret, connects to the session bus and
    // opens a Secret Service session, which most helper runs never need. Copies share it and
    // its cached token.
    struct Keyring;
    // The device file's text as last read, what it decodes to, and which
    // version of the file it came from: requests read and decode the record
    // again only after the file changed.
    struct FileRead {
        std::string text;
        json decoded; // discarded when the text is not JSON
    };
    struct FileCache;
    // The file as it is now; null when it cannot be read.
    std::shared_ptr<const FileRead> read_file() const;
    // load(), and load_at_hand() when `asks_keyring` is given.
    std::optional<DeviceRecord> load(bool* asks_keyring) const;

    // Opens the store on first use.
    std::shared_ptr<platform::CredentialStore> credential_store() const;
    std::optional<std::string> keyring_token(const DeviceRecord& record,
                                             const std::string& cache_key) const;
    // What the cached token was read for: the record's account and the device
    // file's text and time.
    std::string keyring_cache_key(const DeviceRecord& record, const std::string& text) const;

    std::filesystem::path path_;
    std::string service_;
    std::shared_ptr<Keyring> keyring_; // null: the token stays in the file
    std::shared_ptr<FileCache> file_cache_;
};

// A file-name-safe fragment of at most 40 characters ("clip" when nothing is left).
std::string safe_name(std::string_view text);

// `path` itself when nothing exists there, otherwise the first free variant
// "stem-2.ext", "stem-3.ext", ...
std::filesystem::path unique(const std::filesystem::path& path);

// Like `unique`, but the chosen name is created (empty) in the same step, so a
// concurrent job in the same second cannot pick it too.
std::filesystem::path reserve_unique(const std::filesystem::path& path);

} // namespace kestrune
