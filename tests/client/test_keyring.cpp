// Runs inside with_keyring.sh: a private session bus with a real Secret Service.
#include "files.hpp"
#include "kestrune/platform/credential_store.hpp"
#include "kestrune/storage.hpp"
#include "run_command.hpp"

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
    // Without a Secret Service the store would fall back to the file, and nothing below would test
    // the keyring.
    ASSERT_TRUE(platform::system_credential_store()) << "the wrapper starts a Secret Service";
    const TokenStore store;
    ASSERT_TRUE(store.uses_keyring());
    store.save(
        DeviceRecord{{"device_token", "tok-secret"}, {"device_id", "dev-7"}, {"login", "ann"}});

    const std::string file = read_text(store.path());
    EXPECT_EQ(file.find("tok-secret"), std::string::npos) << file;
    // The token is replaced by a marker, which tells load to fetch it from the keyring.
    EXPECT_EQ(file, R"({"device_id": "dev-7", "login": "ann", "in_keyring": true})");

    // A fresh store has no earlier save to draw on, so the token has to come back by way of the
    // file's marker and the keyring.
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
    // The stream is a temporary, closed at the end of the statement, so the text is written out
    // before load reads it. It names an account with no secret behind it: load then gives no
    // record at all, not one without its token.
    std::ofstream(store.path()) << R"({"device_id": "never-stored", "in_keyring": true})";
    EXPECT_FALSE(store.load());
}

TEST(Keyring, ExplicitPathKeepsTheTokenInTheFile) {
    const fs::path path = fs::path(std::getenv("HOME")) / "explicit.json";
    // A path given by the caller switches the keyring off even though the service is running.
    const TokenStore store(path);
    EXPECT_FALSE(store.uses_keyring());
    store.save(DeviceRecord{{"device_token", "tok-file"}, {"device_id", "dev-8"}});
    EXPECT_NE(read_text(path).find("tok-file"), std::string::npos);
}

TEST(Keyring, WithoutASessionBusTheFileIsUsed) {
    // Copied into a string, since unsetenv may invalidate the pointer from getenv. The last line
    // restores the address for whatever runs next in this process; the checks are EXPECTs, so a
    // failed one does not return before that.
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const TokenStore store;
    EXPECT_FALSE(store.uses_keyring());
    store.save(DeviceRecord{{"device_token", "tok-nobus"}, {"device_id", "dev-9"}});
    EXPECT_NE(read_text(store.path()).find("tok-nobus"), std::string::npos);
    EXPECT_EQ(store.load()->at("device_token"), "tok-nobus");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

// libsecret's own tool, the other program that shares these items: it stores
// and finds them in libsecret's form, which earlier versions of this program
// used and other programs still do.
testing::CommandResult secret_tool_store(const std::string& secret,
                                         const std::vector<std::string>& attributes) {
    // secret-tool reads the secret from its standard input.
    std::vector<std::string> args{"/bin/sh", "-c",    "printf %s \"$0\" | secret-tool \"$@\"",
                                  secret,    "store", "--label=stored by secret-tool"};
    // With sh -c, the first argument after the script becomes $0 and the rest "$@". So $0 is the
    // secret, passed on by printf without a newline, and secret-tool gets "store", the label and
    // these attribute pairs.
    args.insert(args.end(), attributes.begin(), attributes.end());
    return testing::run_command(args);
}

TEST(Keyring, ReadsATokenThatLibsecretStoredInItsSchema) {
    ASSERT_EQ(secret_tool_store("tok-libsecret", {"xdg:schema", "org.kestrune.DeviceToken",
                                                  "service", "kestrune-addon", "account", "dev-ls"})
                  .exit_code,
              0);
    // Without the schema attribute libsecret's lookup never matched an item, nor does ours.
    ASSERT_EQ(secret_tool_store("tok-other", {"service", "kestrune-addon", "account", "dev-other"})
                  .exit_code,
              0);

    const auto keyring = platform::system_credential_store();
    ASSERT_TRUE(keyring);
    EXPECT_EQ(keyring->get("kestrune-addon", "dev-ls").value_or("none"), "tok-libsecret");
    EXPECT_FALSE(keyring->get("kestrune-addon", "dev-other"));
    // The service name takes part in the match too, not just the account.
    EXPECT_FALSE(keyring->get("another-service", "dev-ls"));
}

TEST(Keyring, LibsecretFindsTheTokenWeStoredAndAStoreReplacesIt) {
    const auto keyring = platform::system_credential_store();
    ASSERT_TRUE(keyring);
    ASSERT_TRUE(keyring->set("kestrune-addon", "dev-ours", "tok-first"));
    // The same service and account again: this has to overwrite the item, not add a second one
    // beside it.
    ASSERT_TRUE(keyring->set("kestrune-addon", "dev-ours", "tok-second"));

    const auto lookup = testing::run_command(
        {"secret-tool", "lookup", "service", "kestrune-addon", "account", "dev-ours"});
    EXPECT_EQ(lookup.exit_code, 0) << lookup.output;
    EXPECT_EQ(lookup.output, "tok-second");

    const auto search = testing::run_command(
        {"secret-tool", "search", "--all", "service", "kestrune-addon", "account", "dev-ours"});
    EXPECT_EQ(search.exit_code, 0) << search.output;
    std::size_t items = 0;
    // Each item found is listed with its own "label = ", so counting those counts the items. Going
    // on from at + 1 keeps a match from being found twice.
    for (auto at = search.output.find("label = "); at != std::string::npos;
         at = search.output.find("label = ", at + 1)) {
        ++items;
    }
    EXPECT_EQ(items, 1u) << "the second store replaced the first:\n" << search.output;
    EXPECT_NE(search.output.find("label = kestrune-addon (dev-ours)\n"), std::string::npos)
        << search.output;
    // Our item has to carry the same schema name that the test above stores through secret-tool,
    // so that lookups by schema match either one.
    EXPECT_NE(search.output.find("schema = org.kestrune.DeviceToken\n"), std::string::npos)
        << search.output;
}

} // namespace
} // namespace kestrune
