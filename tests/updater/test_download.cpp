// download_verified against "file:" URLs: digest and URL checks, progress,
// and what is left on disk afterwards.
#include "environment.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/platform/crypto.hpp"
#include "updater/download.hpp"
#include "updater/launch.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kestrune::updater::download_verified;
using kestrune::updater::RefusedUrl;
using kestrune::updater::ShaMismatch;

namespace {

// The library's SHA-256 is pinned to published digests in its own tests.
std::string sha256_of(const std::string& bytes) {
    // Returns lower-case hex, the only letter case download_verified accepts for a digest.
    return kestrune::platform::hex(kestrune::platform::sha256(bytes));
}

// A "file:" URL of a local file; a Windows drive letter needs a third slash.
std::string file_url(const fs::path& path) {
#if defined(_WIN32)
    const std::u8string name = path.generic_u8string();
    return "file:///" + std::string(name.begin(), name.end());
#else
    return "file://" + path.string();
#endif
}

// Bare names in whatever order the iterator yields, which is unspecified. The tests here therefore
// compare only empty or one-entry listings.
std::vector<fs::path> listing(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename());
    }
    return names;
}

// Gives each test its own root folder. The source file sits beside "dest", not in it, so a listing
// of "dest" shows only what the download left there.
class Download : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ =
            fs::temp_directory_path() / ("updater-test-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_ / "dest");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A "file:" URL serving `bytes`.
    std::string serve(const std::string& bytes) {
        const fs::path source = root_ / "source.bin";
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the URL is returned. Binary mode keeps Windows from rewriting line ends, which
        // would change the digest. Each call overwrites the same source.bin, so an earlier URL
        // then serves the newer bytes.
        std::ofstream(source, std::ios::binary) << bytes;
        return file_url(source);
    }
    fs::path dest() const { return root_ / "dest"; }
    fs::path root_;
};

// Covers the order of the checks as well as their messages. The "digest checked first" row has
// both a bad digest and a refused URL, and the digest message must win.
TEST_F(Download, RefusesBadDigestsAndUrlsBeforeAnyTransfer) {
    const std::string good(64, 'a');
    struct Case {
        const char* label;
        std::string url;
        std::string digest;
        std::string message;
    } cases[] = {
        {"63 digits", serve("x"), std::string(63, 'a'),
         "no valid sha256 published for this update"},
        {"65 digits", serve("x"), std::string(65, 'a'),
         "no valid sha256 published for this update"},
        {"upper case", serve("x"), std::string(64, 'A'),
         "no valid sha256 published for this update"},
        {"not hex", serve("x"), std::string(63, 'a') + "g",
         "no valid sha256 published for this update"},
        {"empty", serve("x"), "", "no valid sha256 published for this update"},
        {"digest checked first", "http://127.0.0.1:1/x", "",
         "no valid sha256 published for this update"},
        {"plain http", "http://127.0.0.1:1/Kestrune-Setup.exe", good, "update URL must be https"},
        {"other scheme", "ftp://127.0.0.1/x", good, "update URL must be https"},
        {"upper-case scheme", "HTTPS://127.0.0.1/x", good, "update URL must be https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Only the two refusal types are caught. Any other exception, such as a transport error
        // from an attempted connection, escapes and fails the test.
        try {
            download_verified(c.url, c.digest, dest());
            ADD_FAILURE() << "accepted";
        } catch (const ShaMismatch& error) {
            EXPECT_EQ(error.what(), c.message);
        } catch (const RefusedUrl& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        // A refusal must come before a part file is created, so the folder stays empty after each
        // row.
        EXPECT_TRUE(listing(dest()).empty());
    }
}

TEST_F(Download, WritesTheVerifiedInstallerOverAnOldOne) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string digest; // published, independent of our hashing
    } cases[] = {
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // At 13 bytes the old file is longer than either payload, so writing over it without
        // truncating would leave a tail that the content check below notices.
        std::ofstream(dest() / "Kestrune-Setup.exe") << "old installer";
        std::vector<int> reported;
        const fs::path path = download_verified(serve(c.bytes), c.digest, dest(),
                                                [&](int percent) { reported.push_back(percent); });
        EXPECT_EQ(path, dest() / "Kestrune-Setup.exe");
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);
        // Exactly one entry: the part file must have become the installer, not been left beside
        // it.
        EXPECT_EQ(listing(dest()), std::vector<fs::path>{"Kestrune-Setup.exe"});
        if (c.bytes.empty()) {
            EXPECT_TRUE(reported.empty()) << "a zero total reports nothing";
        }
    }
}

// Checks that the callback fires when the percentage changes, with sizes picked around the
// 262144-byte chunk.
TEST_F(Download, ReportsEachPercentOnceRising) {
    const std::string small(1000, 's');
    std::vector<int> reported;
    download_verified(serve(small), sha256_of(small), dest(),
                      [&](int percent) { reported.push_back(percent); });
    EXPECT_EQ(reported, std::vector<int>{100}) << "1000 bytes arrive in one chunk";

    // Four chunks of 256 KiB, so a quarter each.
    std::string big(4 * 262144, '\0');
    // The fixed seed gives the same bytes on each run. Varied content matters because swapped
    // chunks of identical bytes would still hash to the expected digest.
    std::mt19937 random(7);
    for (auto& byte : big) {
        byte = static_cast<char>(random());
    }
    // Both callbacks append to the same vector; without this the 100 from the first download would
    // lead the second list.
    reported.clear();
    download_verified(serve(big), sha256_of(big), dest(),
                      [&](int percent) { reported.push_back(percent); });
    EXPECT_EQ(reported, (std::vector<int>{25, 50, 75, 100}));
}

TEST_F(Download, MismatchRemovesThePartFileAndInstallsNothing) {
    const std::string bytes = "abc";
    const std::string published = sha256_of("something else");
    try {
        download_verified(serve(bytes), published, dest());
        FAIL() << "accepted a file that does not match";
    } catch (const ShaMismatch& error) {
        // The message shows the first 12 hex digits of each digest, the computed one first.
        // "ba7816bf8f01" starts the digest of "abc" listed in the table above.
        EXPECT_EQ(std::string(error.what()),
                  "downloaded installer sha256 ba7816bf8f01… does not match published " +
                      published.substr(0, 12) + "…");
    }
    EXPECT_TRUE(listing(dest()).empty());
}

// Leaves out the destination argument, so download_verified makes its own folder. The overrides
// cover just the two downloads and end with the inner block, before the checks.
TEST_F(Download, DefaultFolderIsNewAndTemporary) {
    const std::string bytes = "abc";
    fs::path first;
    fs::path second;
    {
        // Windows takes its temporary folder from TMP, the others from TMPDIR.
        const kestrune::testing::ScopedEnv tmpdir("TMPDIR", root_.string());
        const kestrune::testing::ScopedEnv tmp("TMP", root_.string());
        first = download_verified(serve(bytes), sha256_of(bytes));
        second = download_verified(serve(bytes), sha256_of(bytes));
    }

    for (const auto& path : {first, second}) {
        EXPECT_EQ(path.filename(), "Kestrune-Setup.exe");
        // The expected layout is root_/kestrune-update-…/Kestrune-Setup.exe, so two steps up from
        // the file is the redirected temporary folder.
        EXPECT_EQ(path.parent_path().parent_path(), root_);
        // rfind with position 0 can match only at index 0, which makes this a starts-with test.
        EXPECT_EQ(path.parent_path().filename().string().rfind("kestrune-update-", 0), 0u);
    }
    EXPECT_NE(first.parent_path(), second.parent_path());
}

TEST_F(Download, MissingSourceLeavesNoPartFile) {
    try {
        download_verified(file_url(root_ / "absent.bin"), sha256_of("x"), dest());
        FAIL() << "a missing file downloaded";
    } catch (const kestrune::TransportError& error) {
        EXPECT_EQ(kestrune::kind_text(error.kind()), "file");
    }
    EXPECT_TRUE(listing(dest()).empty());
}

#if !defined(_WIN32)
TEST(Launch, RefusesOutsideWindows) {
    try {
        kestrune::updater::launch("/tmp/Kestrune-Setup.exe");
        FAIL() << "launched";
    } catch (const kestrune::updater::UnsupportedPlatform& error) {
        EXPECT_STREQ(error.what(), "auto-update installs on Windows only");
    }
}
#endif

} // namespace
