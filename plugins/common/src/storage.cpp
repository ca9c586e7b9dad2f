#include "kestrune/storage.hpp"

#include "kestrune/platform/credential_store.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/folders.hpp"

#include <fstream>
#include <sstream>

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

bool has_token(const DeviceRecord& record) {
    const auto it = record.find("device_token");
    return it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

} // namespace

std::optional<DeviceRecord> TokenStore::load() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    DeviceRecord record = parse_or_discarded(text.str());
    if (!record.is_object()) {
        return std::nullopt;
    }
    if (keyring_ && record.value("in_keyring", false) == true) {
        auto secret = keyring_->get(service_, account_of(record));
        if (!secret) {
            return std::nullopt;
        }
        record["device_token"] = *secret;
    }
    if (!has_token(record)) {
        return std::nullopt;
    }
    return record;
}

void TokenStore::save(const DeviceRecord& record) const {
    DeviceRecord copy = record;
    if (keyring_ && has_token(copy)) {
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
