// Runs inside tests/client/with_keyring.sh: a private session bus with a real
// Secret Service, watched with dbus-monitor, so the test sees which helper
// runs talk to the credential store.
#include "helper_process.hpp"
#include "kestrune/platform/credential_store.hpp"
#include "kestrune/storage.hpp"
#include "ref_service.hpp"
#include "temp_dir.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <string_view>
#include <thread>

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Waits until the monitor's output holds `part` after position `from`.
bool await_output(const testing::HelperProcess& monitor, std::string_view part,
                  std::size_t from = 0) {
    for (int i = 0; i < 200; ++i) {
        const std::string out = monitor.out();
        if (out.size() > from && out.find(part, from) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(HelperKeyring, OnlyRunsThatNeedTheTokenOpenTheCredentialStoreAndReadItOnce) {
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "the wrapper starts a session bus";
    const testing::RefService service;
    const testing::TempDir home;
    const testing::HelperEnv env{home.path(), service.url(), std::nullopt, {}, true};
    // The device as --link leaves it on a desktop: the token in the Secret Service.
    const auto keyring = platform::system_credential_store();
    ASSERT_TRUE(keyring);
    fs::create_directories(testing::helper_config(home.path()));
    const fs::path device = testing::helper_config(home.path()) / "device.json";
    TokenStore(device, keyring).save(json::parse(service.create_device("ann").dump()));
    ASSERT_TRUE(TokenStore(device, nullptr).load() == std::nullopt) << "no token in the file";

    testing::HelperProcess monitor({"--session"}, env, "/usr/bin/dbus-monitor");
    ASSERT_TRUE(await_output(monitor, "NameAcquired")) << monitor.err();

    testing::HelperProcess recent({"--recent", "--save-dir", (home.path() / "out").string()}, env);
    ASSERT_EQ(recent.wait(), 0) << recent.err();
    testing::HelperProcess marker({"--session", "--type=signal", "/", "org.kestrune.Test.Marker"},
                                  env, "/usr/bin/dbus-send");
    ASSERT_EQ(marker.wait(), 0) << marker.err();
    ASSERT_TRUE(await_output(monitor, "member=Marker")) << monitor.out();
    const std::size_t after_recent = monitor.out().find("member=Marker");

    testing::HelperProcess status({"--status"}, env);
    ASSERT_EQ(status.wait(), 0) << status.err();
    ASSERT_EQ(status.events().size(), 1u);
    EXPECT_EQ(status.events()[0]["linked"], true) << status.out();
    EXPECT_EQ(status.events()[0]["login"], "ann") << "the token from the keyring was accepted";
    // The control: the monitor does see the Secret Service calls of --status.
    ASSERT_TRUE(await_output(monitor, "org.freedesktop.Secret", after_recent)) << monitor.out();
    monitor.kill(SIGTERM);
    (void)monitor.wait();

    const std::string watched = monitor.out();
    const std::string_view during_recent = std::string_view(watched).substr(0, after_recent);
    EXPECT_EQ(during_recent.find("org.freedesktop.Secret"), std::string_view::npos)
        << "--recent opened the credential store:\n"
        << during_recent;
    const std::string_view during_status = std::string_view(watched).substr(after_recent);
    // A lookup fetches the secret with one GetSecrets call: one read per run, although --status
    // needs the token twice (linked, then the request).
    EXPECT_EQ(count_of(during_status, "member=GetSecrets"), 1u) << during_status;
}

// The first bytes of `text` as dbus-monitor prints an array of bytes.
std::string monitor_hex(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text.substr(0, 8)) {
        out += out.empty() ? "" : " ";
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(HelperKeyring, TheTokenCrossesTheBusOnlyEncrypted) {
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "the wrapper starts a session bus";
    const testing::RefService service;
    const testing::TempDir home;
    const testing::HelperEnv env{home.path(), service.url(), std::nullopt, {}, true};
    testing::HelperProcess monitor({"--session"}, env, "/usr/bin/dbus-monitor");
    ASSERT_TRUE(await_output(monitor, "NameAcquired")) << monitor.err();

    // Written by this process, read back by the helper's --status.
    fs::create_directories(testing::helper_config(home.path()));
    const fs::path device = testing::helper_config(home.path()) / "device.json";
    const json record = json::parse(service.create_device("bea").dump());
    const std::string token = record.at("device_token").get<std::string>();
    TokenStore(device, platform::system_credential_store()).save(record);
    ASSERT_TRUE(TokenStore(device, nullptr).load() == std::nullopt) << "no token in the file";
    testing::HelperProcess status({"--status"}, env);
    ASSERT_EQ(status.wait(), 0) << status.err();
    ASSERT_EQ(status.events().size(), 1u);
    EXPECT_EQ(status.events()[0]["login"], "bea") << "the token from the keyring was accepted";
    ASSERT_TRUE(await_output(monitor, "member=GetSecrets")) << monitor.out();
    monitor.kill(SIGTERM);
    (void)monitor.wait();

    const std::string watched = monitor.out();
    EXPECT_NE(watched.find("member=CreateItem"), std::string::npos) << watched;
    EXPECT_NE(watched.find("string \"dh-ietf1024-sha256-aes128-cbc-pkcs7\""), std::string::npos)
        << watched;
    EXPECT_EQ(watched.find(token), std::string::npos) << "the token crossed in the clear";
    EXPECT_EQ(watched.find(monitor_hex(token)), std::string::npos)
        << "the token crossed in the clear";
}

} // namespace
} // namespace kestrune
