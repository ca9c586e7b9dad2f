// Runs inside its own dbus-run-session, where a program that takes every call
// and never answers (dbus-test-tool's black hole) owns the Secret Service's
// name: the credential store must give up on it, and the helper go on as
// without a store, instead of hanging.
#include "helper_process.hpp"
#include "kestrune/platform/credential_store.hpp"
#include "kestrune/storage.hpp"
#include "ref_service.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool secret_service_name_owned() {
    const auto reply = testing::run_command({"dbus-send", "--session", "--print-reply",
                                             "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.NameHasOwner",
                                             "string:org.freedesktop.secrets"});
    return reply.output.find("boolean true") != std::string::npos;
}

TEST(HungSecretService, TheStoreGivesUpAndTheHelperRunsAsWithoutOne) {
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "run inside dbus-run-session";
    const testing::RefService service;
    const testing::TempDir home;
    const testing::HelperEnv env{home.path(), service.url(), std::nullopt, {}, true};
    testing::HelperProcess hole({"black-hole", "--session", "--name=org.freedesktop.secrets"}, env,
                                "/usr/bin/dbus-test-tool");
    for (int i = 0; i < 100 && !secret_service_name_owned(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(secret_service_name_owned()) << hole.err();

    EXPECT_FALSE(platform::system_credential_store()) << "a store that never answers is none";

    // A desktop's device record with its token in the keyring: the helper
    // cannot read it, so it reports the device as not linked, and ends.
    fs::create_directories(testing::helper_config(home.path()));
    const json record = json::parse(service.create_device("cid").dump());
    const fs::path device = testing::helper_config(home.path()) / "device.json";
    TokenStore(device, nullptr)
        .save(DeviceRecord{{"device_id", record.at("device_id")}, {"in_keyring", true}});
    testing::HelperProcess status({"--status"}, env);
    ASSERT_EQ(status.wait(60s), 0) << status.err();
    ASSERT_EQ(status.events().size(), 1u) << status.out();
    EXPECT_EQ(status.events()[0]["linked"], false) << status.out();
    hole.kill(SIGTERM);
}

} // namespace
} // namespace kestrune
