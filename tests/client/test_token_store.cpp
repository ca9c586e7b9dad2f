#include "environment.hpp"
#include "files.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "kestrune/storage.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using testing::read_text;

// The permission bits of `file`. Windows has none (a new file takes its
// folder's access list), so there the checks of them are left out.
#if !defined(_WIN32)
unsigned permission_bits(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 0777u) : 0xFFFFu;
}
#endif

class TokenStoreFile : public ::testing::Test {
  protected:
    void write(const std::string& text) { std::ofstream(path()) << text; }
    std::string read() const { return testing::read_text(path()); }
    fs::path path() const { return dir_ / "device.json"; }
    testing::TempDir temp_;
    fs::path dir_ = temp_.path();
};

TEST_F(TokenStoreFile, UnreadableRecordsReadAsNotLinked) {
    const TokenStore store(path());
    const char* cases[] = {
        "",                                                 // empty file
        "{not json",                                        // broken JSON
        "[1, 2]",                                           // not an object
        R"({"device_id": "d1", "login": "x"})",             // no token, no keyring flag
        R"({"device_token": "", "device_id": "d1"})",       // empty token
        R"({"device_id": "d1", "in_keyring": true})",       // token in a keyring we do not use
        R"({"device_token": 5})",                           // a token of another type
        "{\"device_token\": \"tok\\r\\nX-Injected: yes\"}", // would add a header
    };
    EXPECT_FALSE(store.load()) << "missing file";
    for (const char* text : cases) {
        write(text);
        EXPECT_FALSE(store.load()) << text;
    }
}

TEST_F(TokenStoreFile, FieldsOfAnotherTypeDoNotStopTheLoad) {
    const TokenStore store(path());
    write(R"({"device_token": "tok", "in_keyring": "yes", "device_id": [1], "login": 5})");
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->at("device_token"), "tok");
}

TEST_F(TokenStoreFile, FifoReadsAsNotLinkedWithoutBlocking) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no FIFOs in the file system";
#else
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    EXPECT_FALSE(TokenStore(path()).load());
#endif
}

TEST_F(TokenStoreFile, SavesTheWholeRecordOwnerOnlyAndKeepsUnknownFields) {
    const TokenStore store(path());
    const DeviceRecord record{
        {"device_token", "tok-1"}, {"device_id", "d1"}, {"login", "caf\u00e9"}, {"plan", "pro"}};
    store.save(record);
    EXPECT_EQ(
        read(),
        R"({"device_token": "tok-1", "device_id": "d1", "login": "caf\u00e9", "plan": "pro"})");
#if !defined(_WIN32)
    EXPECT_EQ(permission_bits(path()), 0600u);
#endif
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, record);

    // A rewrite replaces the file whole and leaves no temporary files behind.
    store.save(DeviceRecord{{"device_token", "tok-2"}});
    EXPECT_EQ(store.load()->at("device_token"), "tok-2");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
#if !defined(_WIN32)
    EXPECT_EQ(permission_bits(path()), 0600u);
#endif
}

// A helper reads the record for every request; another process may relink,
// unlink or edit it meanwhile, and the next request must see that.
TEST_F(TokenStoreFile, EachLoadSeesWhatAnotherProcessWroteMeanwhile) {
    const TokenStore ours(path());
    const TokenStore theirs(path());
    theirs.save(DeviceRecord{{"device_token", "tok-1"}});
    ASSERT_EQ(ours.load()->at("device_token"), "tok-1");
    theirs.save(DeviceRecord{{"device_token", "tok-2"}}); // the same size
    EXPECT_EQ(ours.load()->at("device_token"), "tok-2");
    write(R"({"device_token": "tok-3"})"); // edited in place
    EXPECT_EQ(ours.load()->at("device_token"), "tok-3");
    theirs.clear();
    EXPECT_FALSE(ours.load());
    theirs.save(DeviceRecord{{"device_token", "tok-4"}});
    EXPECT_EQ(ours.load()->at("device_token"), "tok-4");
}

TEST_F(TokenStoreFile, ClearForgetsTheLinkAndNeverFails) {
    const TokenStore store(path());
    store.clear();
    store.save(DeviceRecord{{"device_token", "t"}});
    store.clear();
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_FALSE(store.load());
}

TEST(ConfigDir, FollowsXdgConfigHome) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps the configuration under APPDATA, not the XDG folders";
#else
    const fs::path base = fs::temp_directory_path() / "kestrune-xdg-test";
    fs::remove_all(base);
    ::setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    EXPECT_EQ(config_dir(), base / "Kestrune");
    EXPECT_TRUE(fs::is_directory(base / "Kestrune"));
    ::setenv("XDG_CONFIG_HOME", "", 1);
    ::setenv("HOME", base.c_str(), 1);
    EXPECT_EQ(config_dir(), base / ".config" / "Kestrune");
    fs::remove_all(base);
#endif
}

#if defined(_WIN32)
TEST(ConfigDir, FollowsAppDataOfAUserNamedOutsideAscii) {
    const testing::TempDir temp;
    const fs::path base =
        temp.path() / platform::utf8_path("\u0414\u043c\u0438\u0442\u0440\u0438\u0439");
    const testing::ScopedEnv appdata("APPDATA", platform::utf8_text(base));
    EXPECT_EQ(config_dir(), base / "Kestrune");
    EXPECT_TRUE(fs::is_directory(base / "Kestrune"));
}
#endif

} // namespace
} // namespace kestrune
