// Runs inside with_keyring.sh without a display: the keyring is locked after
// the first store, and gnome-keyring's prompter cannot show its dialog, so
// every unlock prompt ends as dismissed, as when the user cancels it.
#include "files.hpp"
#include "kestrune/platform/credential_store.hpp"
#include "kestrune/storage.hpp"
#include "run_command.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace kestrune {
namespace {
namespace fs = std::filesystem;

testing::CommandResult secret_service(const std::string& method, const std::string& argument) {
    return testing::run_command({"dbus-send", "--session", "--print-reply",
                                 "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                 "org.freedesktop.Secret.Service." + method, argument});
}

// Locks the collection behind the "default" alias.
void lock_default_collection() {
    const auto alias = secret_service("ReadAlias", "string:default");
    ASSERT_EQ(alias.exit_code, 0) << alias.output;
    const auto start = alias.output.find("object path \"");
    ASSERT_NE(start, std::string::npos) << alias.output;
    const auto from = start + 13;
    const std::string path = alias.output.substr(from, alias.output.find('"', from) - from);
    const auto locked = secret_service("Lock", "array:objpath:" + path);
    ASSERT_EQ(locked.exit_code, 0) << locked.output;
}

TEST(LockedKeyring, ADismissedUnlockReadsAsNoTokenAndAStoreKeepsTheTokenInTheFile) {
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr) << "the prompter must not find a display";
    const auto keyring = platform::system_credential_store();
    ASSERT_TRUE(keyring) << "the wrapper starts a Secret Service";
    ASSERT_TRUE(keyring->set("kestrune-addon", "dev-locked", "tok-before-lock"));
    ASSERT_EQ(keyring->get("kestrune-addon", "dev-locked").value_or(""), "tok-before-lock");
    lock_default_collection();

    // The item is there but locked: the unlock prompt is dismissed, so nothing
    // is read, on this connection and on a new one.
    EXPECT_FALSE(keyring->get("kestrune-addon", "dev-locked"));
    EXPECT_FALSE(platform::system_credential_store()->get("kestrune-addon", "dev-locked"));

    // Storing into the locked collection is refused, and the device record
    // keeps its token in the file instead of losing it.
    EXPECT_FALSE(keyring->set("kestrune-addon", "dev-new", "tok-after-lock"));
    const fs::path device = fs::path(std::getenv("HOME")) / "device.json";
    TokenStore(device, keyring)
        .save(DeviceRecord{{"device_token", "tok-after-lock"}, {"device_id", "dev-new"}});
    EXPECT_NE(testing::read_text(device).find("tok-after-lock"), std::string::npos);
    EXPECT_EQ(TokenStore(device, keyring).load().value_or(DeviceRecord{})["device_token"],
              "tok-after-lock");
}

} // namespace
} // namespace kestrune
