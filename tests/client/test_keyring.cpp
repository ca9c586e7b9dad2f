// Runs inside with_keyring.sh: a private session bus with a real Secret Service.
#include "files.hpp"
#include "kestrune/platform/credential_store.hpp"
#include "kestrune/storage.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using testing::read_text;

TEST(Keyring, TokenGoesToTheSecretServiceAndNotIntoTheFile) {
    ASSERT_TRUE(platform::system_credential_store()) << "the wrapper starts a Secret Service";
    const TokenStore store;
    ASSERT_TRUE(store.uses_keyring());
    store.save(
        DeviceRecord{{"device_token", "tok-secret"}, {"device_id", "dev-7"}, {"login", "ann"}});

    const std::string file = read_text(store.path());
    EXPECT_EQ(file.find("tok-secret"), std::string::npos) << file;
    EXPECT_EQ(file, R"({"device_id": "dev-7", "login": "ann", "in_keyring": true})");

    const auto loaded = TokenStore().load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->at("device_token"), "tok-secret");

    // Another program sees the same entry under the documented names.
    const auto secret = platform::system_credential_store()->get("kestrune-addon", "dev-7");
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, "tok-secret");
}

TEST(Keyring, RecordWithoutDeviceIdUsesTheDefaultAccount) {
    const TokenStore store;
    store.save(DeviceRecord{{"device_token", "tok-default"}});
    EXPECT_EQ(platform::system_credential_store()->get("kestrune-addon", "default").value_or(""),
              "tok-default");
    EXPECT_EQ(store.load()->at("device_token"), "tok-default");
}

TEST(Keyring, MissingSecretReadsAsNotLinked) {
    const TokenStore store;
    std::ofstream(store.path()) << R"({"device_id": "never-stored", "in_keyring": true})";
    EXPECT_FALSE(store.load());
}

TEST(Keyring, ExplicitPathKeepsTheTokenInTheFile) {
    const fs::path path = fs::path(std::getenv("HOME")) / "explicit.json";
    const TokenStore store(path);
    EXPECT_FALSE(store.uses_keyring());
    store.save(DeviceRecord{{"device_token", "tok-file"}, {"device_id", "dev-8"}});
    EXPECT_NE(read_text(path).find("tok-file"), std::string::npos);
}

TEST(Keyring, WithoutASessionBusTheFileIsUsed) {
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const TokenStore store;
    EXPECT_FALSE(store.uses_keyring());
    store.save(DeviceRecord{{"device_token", "tok-nobus"}, {"device_id", "dev-9"}});
    EXPECT_NE(read_text(store.path()).find("tok-nobus"), std::string::npos);
    EXPECT_EQ(store.load()->at("device_token"), "tok-nobus");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

} // namespace
} // namespace kestrune
