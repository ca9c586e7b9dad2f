// The Debian package's own files in a real OBS Studio 29 under Xvfb: the
// package unpacked into a throw-away root (dpkg-deb -x), OBS pointed at its
// module and data through OBS's extra plug-in path variables, and no
// KESTRUNE_HELPER, so the module must find the package's helper by itself.
// The package is KESTRUNE_DEB (scripts/package-deb makes it); without it the
// cases skip. One OBS serves the cases, in the order written.
#include "files.hpp"
#include "module_in_obs.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;

class PackageInObs : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* deb = std::getenv("KESTRUNE_DEB");
        if (deb == nullptr || *deb == '\0') {
            return;
        }
        root = std::make_unique<testing::TempDir>("kestrune-deb-root-");
        const auto unpacked = testing::run_command({"dpkg-deb", "-x", deb, root->path().string()});
        ASSERT_EQ(unpacked.exit_code, 0) << unpacked.output;
        setenv("OBS_PLUGINS_PATH", (root->path() / "usr/lib/x86_64-linux-gnu/obs-plugins").c_str(),
               1);
        setenv("OBS_PLUGINS_DATA_PATH", (root->path() / "usr/share/obs/obs-plugins").c_str(), 1);
        obs = std::make_unique<testing::ModuleInObs>(
            testing::ModuleInObsOptions{.serviceArgs = {}, .helperFromBuild = false, .helper = {}});
        obs->start();
    }

    static void TearDownTestSuite() {
        if (obs && ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
            std::cout << obs->diagnostics() << std::endl;
        }
        obs.reset();
        root.reset();
        unsetenv("OBS_PLUGINS_PATH");
        unsetenv("OBS_PLUGINS_DATA_PATH");
    }

    void SetUp() override {
        if (!obs) {
            GTEST_SKIP() << "KESTRUNE_DEB names no package; scripts/package-deb makes one";
        }
    }

    static std::unique_ptr<testing::TempDir> root;
    static std::unique_ptr<testing::ModuleInObs> obs;
};

std::unique_ptr<testing::TempDir> PackageInObs::root;
std::unique_ptr<testing::ModuleInObs> PackageInObs::obs;

TEST_F(PackageInObs, TheModuleLoadsWithThePackagesHelperAndData) {
    const auto loaded = obs->waitForModuleLine(
        "Kestrune loaded (version " KESTRUNE_VERSION "), helper: ", 10s, true);
    ASSERT_TRUE(loaded) << obs->logText();
    // Not a helper in the data folder: the installed program, in the same tree.
    EXPECT_EQ(fs::weakly_canonical(loaded->substr(loaded->find(": ") + 2)),
              fs::weakly_canonical(root->path() / "usr/bin/Kestrune"));
    const std::string log = obs->logText();
    EXPECT_EQ(log.find("Failed to load 'en-US' text for module: 'kestrune"), std::string::npos);
    const auto client = obs->connect();
    const nlohmann::json status = obs->vendorRequest(*client, "GetStatus");
    EXPECT_EQ(status.value("version", ""), KESTRUNE_VERSION) << status.dump();
    EXPECT_EQ(status.value("dock", false), true) << status.dump();
}

TEST_F(PackageInObs, TheDockShowsWithNoFurtherStep) {
    // Not only in OBS's Docks menu: on the first start it is on the screen.
    EXPECT_TRUE(testing::eventually([] {
        return obs->onDisplay({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"})
                   .exit_code == 0;
    })) << obs->logText();
}

// Last: it ends OBS.
TEST_F(PackageInObs, TheDockRunsTheInstalledHelperForItsStatus) {
    const fs::path helperLog = obs->helperLog();
    EXPECT_TRUE(eventually([&] {
        return read_text(helperLog).find(" run --status\n") != std::string::npos;
    })) << read_text(helperLog);
    EXPECT_TRUE(obs->waitForModuleLine(
        "status: Not connected. Click Connect account (one click in your browser)."))
        << obs->logText();
    obs->stop();
    EXPECT_EQ(obs->obsExitCode(), 0);
}

} // namespace
} // namespace kestrune
