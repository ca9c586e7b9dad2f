// A module built for another Qt than OBS's must not take OBS down: the Qt 6
// build in Debian's Qt 5 OBS Studio 29 refuses to load, says so once in
// OBS's log, and OBS runs and quits as usual.
#include "module_in_obs.hpp"

#include <gtest/gtest.h>
#include <iostream>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(ModuleQtGuard, TheQt6BuildRefusesToLoadIntoAQt5Obs) {
    testing::ModuleInObs obs;
    obs.install(
        {KESTRUNE_CMAKE, "--install", KESTRUNE_QT6_BUILD, "--component", "kestrune_obs_module"});
    ASSERT_NO_THROW(obs.start()) << obs.diagnostics();
    const auto refused =
        obs.waitForModuleLine("Kestrune not loaded: this build is for Qt 6.", 10s, true);
    ASSERT_TRUE(refused) << obs.diagnostics();
    EXPECT_NE(refused->find(", but OBS Studio runs another Qt version; install the Kestrune build "
                            "made for this OBS"),
              std::string::npos)
        << *refused;
    // Nothing else of the module ran.
    EXPECT_EQ(obs.moduleLines().size(), 1U);
    EXPECT_EQ(obs.connect()->call("GetVersion").value("platform", "").empty(), false);
    obs.stop();
    EXPECT_EQ(obs.obsExitCode(), 0) << obs.diagnostics();
}

} // namespace
} // namespace kestrune
