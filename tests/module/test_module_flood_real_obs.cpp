// A real OBS Studio 29 whose helper floods the dock with "status" events as
// fast as it can: OBS's UI thread keeps answering, its memory stays put, the
// flood is ended and reported, and OBS quits cleanly within seconds.
#include "files.hpp"
#include "module_in_obs.hpp"
#include "resident_memory.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every "--status" run prints linked status events without end; the dock
// asks for the chat settings after each one. Every other run says nothing.
constexpr const char* floodingHelper = R"(#!/bin/sh
case "$1" in
--status) exec yes '{"event":"status","linked":true,"login":"flood"}' ;;
esac
exit 0
)";

// Switching the program scene waits for OBS's UI thread to do it, so its
// round trip is how long that thread takes to answer.
std::chrono::milliseconds uiRoundTrip(obsws::OBSClient& client) {
    const auto start = Clock::now();
    (void)client.call("SetCurrentProgramScene", {{"sceneName", "Scene"}});
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(ModuleFloodInObs, OBSAnswersThroughAFloodingHelperAndQuitsCleanly) {
    testing::TempDir folder("kestrune-flood-");
    const fs::path helper = folder / "Kestrune";
    {
        std::ofstream out(helper);
        out << floodingHelper;
    }
    fs::permissions(helper, fs::perms::owner_all);

    testing::ModuleInObs obs(
        {.serviceArgs = {}, .helperFromBuild = false, .helper = helper.string()});
    obs.install();
    obs.start();
    const long residentAtStart = testing::residentKiB(std::to_string(obs.obsPid()));
    const auto client = obs.connect();

    // The dock's first status run (1.5 s after it is built) and the one of
    // OBS's finished loading both flood; the UI answers all the while.
    std::chrono::milliseconds slowest{0};
    const auto until = Clock::now() + 6s;
    while (Clock::now() < until) {
        try {
            slowest = std::max(slowest, uiRoundTrip(*client));
        } catch (const std::exception& error) {
            ADD_FAILURE() << "OBS's UI thread did not answer: " << error.what();
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(slowest, 2000ms) << "OBS's UI thread stopped answering";
    EXPECT_TRUE(obs.waitForModuleLine(
        "status (error): The Kestrune helper stopped unexpectedly (code ", 30s, true))
        << "the flood was not ended";
    const long grownKiB = testing::residentKiB(std::to_string(obs.obsPid())) - residentAtStart;
    EXPECT_LT(grownKiB, 100 * 1024);
    std::cout << "slowest UI answer " << slowest.count() << " ms, memory grown by " << grownKiB
              << " KiB" << std::endl;

    const auto stopping = Clock::now();
    obs.stop();
    const auto stopTook = Clock::now() - stopping;
    EXPECT_LT(stopTook, 10s);
    EXPECT_EQ(obs.obsExitCode(), 0);
    EXPECT_TRUE(testing::processesOf("/usr/bin/yes", obs.home()).empty())
        << "a flooding helper outlived OBS";
    if (::testing::Test::HasFailure()) {
        std::cout << obs.diagnostics() << std::endl;
    }
}

} // namespace
} // namespace kestrune
