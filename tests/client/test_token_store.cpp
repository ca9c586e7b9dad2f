#include "files.hpp"
#include "kestrune/storage.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using testing::read_text;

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
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    EXPECT_FALSE(TokenStore(path()).load());
}

TEST_F(TokenStoreFile, SavesTheWholeRecordOwnerOnlyAndKeepsUnknownFields) {
    const TokenStore store(path());
    const DeviceRecord record{
        {"device_token", "tok-1"}, {"device_id", "d1"}, {"login", "caf\u00e9"}, {"plan", "pro"}};
    store.save(record);
    EXPECT_EQ(
        read(),
        R"({"device_token": "tok-1", "device_id": "d1", "login": "caf\u00e9", "plan": "pro"})");
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, record);

    // A rewrite replaces the file whole and leaves no temporary files behind.
    store.save(DeviceRecord{{"device_token", "tok-2"}});
    EXPECT_EQ(store.load()->at("device_token"), "tok-2");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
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
    const fs::path base = fs::temp_directory_path() / "kestrune-xdg-test";
    fs::remove_all(base);
    ::setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    EXPECT_EQ(config_dir(), base / "Kestrune");
    EXPECT_TRUE(fs::is_directory(base / "Kestrune"));
    ::setenv("XDG_CONFIG_HOME", "", 1);
    ::setenv("HOME", base.c_str(), 1);
    EXPECT_EQ(config_dir(), base / ".config" / "Kestrune");
    fs::remove_all(base);
}

} // namespace
} // namespace kestrune
