#include "kestrune/storage.hpp"

#include "kestrune/platform/credential_store.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/folders.hpp"

#include <algorithm>

namespace kestrune {
namespace fs = std::filesystem;

fs::path config_dir() {
    fs::path dir = platform::config_base() / "Kestrune";
    fs::create_directories(dir);
    return dir;
}

TokenStore::TokenStore(std::optional<fs::path> path, std::string service)
    : service_(std::move(service)) {
    if (path) {
        path_ = std::move(*path);
    } else {
        path_ = config_dir() / "device.json";
        keyring_ = platform::system_credential_store();
    }
}

TokenStore::TokenStore(fs::path path, std::shared_ptr<platform::CredentialStore> keyring,
                       std::string service)
    : path_(std::move(path)), service_(std::move(service)), keyring_(std::move(keyring)) {}

namespace {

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
    return !text.empty() && text.size() <= 4096 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

bool is_device_record(const json& record) {
    return is_device_token(member_or_null(record, "device_token"));
}

std::optional<DeviceRecord> TokenStore::load() const {
    // Not a plain file (a FIFO would block the run for ever), too big or
    // unreadable: not linked.
    const std::optional<std::string> text = platform::read_regular_file(path_, max_record_bytes);
    if (!text) {
        return std::nullopt;
    }
    DeviceRecord record = parse_or_discarded(*text);
    if (!record.is_object()) {
        return std::nullopt;
    }
    if (keyring_ && bool_or(record, "in_keyring", false)) {
        auto secret = keyring_->get(service_, account_of(record));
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
    if (keyring_ && is_device_record(copy)) {
        bool stored = false;
        try {
            stored =
                keyring_->set(service_, account_of(copy), copy["device_token"].get<std::string>());
        } catch (const std::exception&) {
            stored = false;
        }
        if (stored) {
            copy.erase("device_token");
            copy["in_keyring"] = true;
        }
    }
    fs::create_directories(path_.parent_path());
    platform::write_file_atomic(path_, dump_line(copy), true);
}

void TokenStore::clear() const {
    std::error_code ignored;
    fs::remove(path_, ignored);
}

} // namespace kestrune
