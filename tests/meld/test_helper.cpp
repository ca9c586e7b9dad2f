// The stand-alone Meld helper as a user runs it: a real X server (Xvfb) whose
// keyboard xdotool drives, Qt's WebChannel standing in for Meld Studio, and
// the reference service making the Shorts.
#include "kestrune/storage.hpp"
#include "peer.hpp"
#include "ref_service.hpp"
#include "temp_dir.hpp"
#include "test_media.hpp"
#include "xvfb.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>

namespace {

namespace fs = std::filesystem;
using kestrune::testing::RefService;
using meldtest::Child;

// Allowed only where a test waits for a finished Short, because saving, uploading and formatting
// the clip all lie between the trigger and that line.
constexpr auto short_limit = std::chrono::seconds(120);

// A private home and configuration folder, a clip folder and an output root.
class MeldHelperTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so the tests share one generated clip. The folder has to be
    // created first, because source() dereferences source_dir_.
    static void SetUpTestSuite() {
        source_dir_ = new kestrune::testing::TempDir("kestrune-meld-src-");
        kestrune::testing::make_clip(source(), 3.0);
    }
    static void TearDownTestSuite() {
        delete source_dir_;
        source_dir_ = nullptr;
    }
    static fs::path source() { return *source_dir_ / "source.mp4"; }

    // dir_ is already built when this body runs, and bin() has to exist before the stub script can
    // be written into it. The stream is a temporary, so the script is flushed and closed at the
    // end of its statement, before its mode changes and before a helper can run it.
    MeldHelperTest() {
        for (const auto& folder : {home(), config(), clips(), save(), bin()}) {
            fs::create_directories(folder);
        }
        // Notes the page instead of starting a browser.
        std::ofstream(bin() / "xdg-open")
            << "#!/bin/sh\necho \"$1\" >> '" << (dir_ / "opened.txt").string() << "'\n";
        // A newly written file has no execute bit, and without one the PATH search would pass over
        // the stub.
        fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    }

    fs::path home() const { return dir_ / "home"; }
    fs::path config() const { return dir_ / "config"; }
    fs::path clips() const { return dir_ / "clips"; }
    fs::path save() const { return dir_ / "save"; }
    fs::path bin() const { return dir_ / "bin"; }
    fs::path device_file() const { return config() / "Kestrune" / "device.json"; }

    // Puts a device record made by the service where the helper looks under its configuration
    // folder. Tests that need a linked helper call this before start().
    void link(const RefService& service) const {
        fs::create_directories(device_file().parent_path());
        kestrune::TokenStore(device_file()).save(service.create_device());
    }

    // bin() leads PATH so that the stub xdg-open is found before an installed one, while the
    // inherited rest keeps other tools reachable. If PATH is unset, /usr/bin:/bin takes its place.
    // A display of nullopt stands for a session without an X server.
    Child::Env env(const std::string& api, const std::optional<std::string>& display) const {
        const char* path = std::getenv("PATH");
        return {{"HOME", home().string()},
                {"XDG_CONFIG_HOME", config().string()},
                {"KESTRUNE_API", api},
                {"DISPLAY", display},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                {"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")}};
    }

    // Builds the full command line around the test's own arguments: {"--link"} becomes the helper
    // binary, --link, --api and the service's URL. The caller owns the running child.
    std::unique_ptr<Child> start(const RefService& service, std::vector<std::string> args,
                                 const std::optional<std::string>& display) const {
        args.insert(args.begin(), KESTRUNE_MELD_HELPER);
        args.insert(args.end(), {"--api", service.url()});
        return std::make_unique<Child>(args, env(service.url(), display));
    }

    // Expects a line that begins with the prefix, as wait_prefix delivers; the prefix itself is
    // not checked here. A wait that ended without a line gives an empty string, which the caller
    // has to test for.
    static std::string after(const std::optional<std::string>& line, const std::string& prefix) {
        return line ? line->substr(prefix.size()) : std::string();
    }

    // Each test gets a fresh fixture object and so a fresh folder; the path helpers above all
    // build on it.
    kestrune::testing::TempDir dir_{"kestrune-meld-helper-"};
    static kestrune::testing::TempDir* source_dir_;
};

kestrune::testing::TempDir* MeldHelperTest::source_dir_ = nullptr;

TEST_F(MeldHelperTest, HotkeyPressBecomesAShortAndMeldsOwnClipsAreWatchedFor) {
    RefService service({"--instant"});
    link(service);
    // Copied before the helper starts, so the folder is not empty when watching begins. Were this
    // file taken too, the clip counts of 1 and 2 below would not hold.
    fs::copy_file(source(), clips() / "Recorded before.mp4"); // never to be uploaded
    // Writing in chunks with pauses keeps the clip unfinished long enough for the second key press
    // to arrive in the middle.
    meldtest::Peer peer(clips(), source(), {"--chunks", "4", "--chunk-ms", "400"});
    meldtest::Xvfb x;
    auto helper = start(service,
                        {"--clips-dir", clips().string(), "--save-dir", save().string(),
                         "--seconds", "120", "--port", peer.port()},
                        x.display());

    // Of the 120 seconds asked for, 90 remain; the ready line and the argument of the call to Meld
    // must both show the reduced figure.
    EXPECT_EQ(helper->wait_prefix("Note: "), "Note: Meld records at most 90s; using 90s");
    ASSERT_EQ(helper->wait_prefix("Kestrune: ready."),
              "Kestrune: ready. <ctrl>+<alt>+c = clip the last 90s. Watching " + clips().string())
        << helper->output();

    x.press("ctrl+alt+c");
    // Waiting for the recorded call also orders the presses: the second one is sent only after the
    // first has reached Meld.
    EXPECT_EQ(peer.wait_record("call")["args"], nlohmann::json::parse("[90]"));
    // Meld is still writing; the helper still waits for the file to settle.
    x.press("ctrl+alt+c");
    EXPECT_TRUE(helper->wait_prefix("Kestrune: still saving the previous clip"))
        << helper->output();

    const std::string prefix = "Kestrune: formatted clip saved: ";
    const fs::path first = after(helper->wait_prefix(prefix, short_limit), prefix);
    ASSERT_FALSE(first.empty()) << helper->output();
    EXPECT_EQ(first.parent_path(), save() / "Kestrune" / "formatted");
    EXPECT_FALSE(kestrune::testing::stream_of(kestrune::testing::probe(first), "video").is_null());
    // Checked after the Short is finished, when a call caused by the second press would have had
    // ample time to be recorded.
    EXPECT_EQ(peer.records("call").size(), 1U) << "the second press must not ask Meld again";

    const auto uploaded = service.admin("GET", "/admin/clips")["clips"];
    ASSERT_EQ(uploaded.size(), 1U);
    EXPECT_EQ(uploaded[0]["source"], "meld");
    EXPECT_EQ(uploaded[0]["keep_last"], 120); // the configured length, not Meld's 90

    // Meld saves a clip by itself (its own hotkey): the folder watch takes it.
    peer.child().write("clip\n");
    // The first "wrote" record belongs to the hotkey's clip, so the clip requested here is the
    // second.
    const std::string own = peer.wait_record("wrote", 2)["wrote"];
    EXPECT_EQ(helper->wait_prefix("Kestrune: new Meld clip "), "Kestrune: new Meld clip " + own)
        << helper->output();
    // The first Short's line is still part of the output and counts as 1, so only the second Short
    // ends the wait.
    std::size_t shorts = 0;
    EXPECT_TRUE(helper->wait_line(
        [&](const std::string& line) { return line.rfind(prefix, 0) == 0 && ++shorts == 2; },
        short_limit))
        << helper->output();
    EXPECT_EQ(service.admin("GET", "/admin/clips")["clips"].size(), 2U);

    // The hotkey's clip landed in the watched folder as well, so a count of 2 would mean that the
    // watcher had also taken it.
    std::size_t watched = 0;
    for (const auto& line : helper->lines()) {
        watched += line.rfind("Kestrune: new Meld clip ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(watched, 1U) << "the hotkey's clip was handed over twice:\n" << helper->output();
}

// The 20 seconds asked for come back as 30 in the ready line, the counterpart of the upper limit
// of 90 in the test above.
TEST_F(MeldHelperTest, MeldNotReachableSendsTheUserToMeldsOwnHotkey) {
    RefService service({"--instant"});
    link(service);
    std::string port;
    {
        // The peer lives only inside this block. Its port number outlives it, which gives the
        // helper an address where no Meld answers.
        meldtest::Peer gone(clips(), source());
        port = gone.port();
    }
    meldtest::Xvfb x;
    auto helper = start(service,
                        {"--clips-dir", clips().string(), "--port", port, "--hotkey",
                         "Ctrl+Shift+F9", "--seconds", "20"},
                        x.display());
    ASSERT_EQ(helper->wait_prefix("Kestrune: ready."),
              "Kestrune: ready. Ctrl+Shift+F9 = clip the last 30s. Watching " + clips().string())
        << helper->output();

    const std::string prefix = "Kestrune: couldn't reach Meld's WebSocket (";
    // Failure lines already accounted for. Earlier ones stay in the output, so round three skips
    // two matches and waits for the third; otherwise an old line would pass for the answer to a
    // new press.
    std::size_t count = 0;
    // The hotkey keeps working with Caps Lock, then also Num Lock, switched on.
    for (const char* lock : {"", "Caps_Lock", "Num_Lock"}) {
        SCOPED_TRACE(lock);
        // The empty name is the round without a lock key. The locks are not released between
        // rounds, so the last round runs with both on.
        if (*lock != '\0') {
            x.press(lock);
        }
        x.press("ctrl+shift+F9");
        std::size_t seen = 0;
        const auto line = helper->wait_line([&](const std::string& text) {
            return text.rfind(prefix, 0) == 0 && ++seen == count + 1;
        });
        ASSERT_TRUE(line) << helper->output();
        ++count;
        EXPECT_TRUE(
            line->ends_with("); press Meld's own clip hotkey, the folder watcher will pick it up"));
    }
}

TEST_F(MeldHelperTest, WithoutADisplayOnlyTheFolderIsWatched) {
    RefService service({"--instant"});
    link(service);
    auto helper = start(service, {"--clips-dir", clips().string()}, std::nullopt);
    const auto line = helper->wait_prefix("Kestrune: global hotkey unavailable (");
    ASSERT_TRUE(line) << helper->output();
    EXPECT_TRUE(line->ends_with("); folder-watch mode only (use Meld's clip hotkey)")) << *line;
}

// No link() here, as the device record must come from the helper itself; the service approves the
// request without a user.
TEST_F(MeldHelperTest, LinkPrintsTheCodeOpensThePageAndExits) {
    RefService service({"--auto-approve"});
    auto helper = start(service, {"--link"}, std::nullopt);
    ASSERT_EQ(helper->wait_exit(std::chrono::seconds(60)), 0) << helper->output();
    const auto open = helper->wait_prefix("Open ");
    ASSERT_TRUE(open) << helper->output();
    std::smatch parts;
    // The groups are the page address and the code. They point into *open, so that string has to
    // stay alive while parts is used.
    ASSERT_TRUE(std::regex_match(*open, parts, std::regex("Open (\\S+) and enter (\\S+)")));
    std::ifstream opened(dir_ / "opened.txt");
    std::string page;
    std::getline(opened, page);
    // The opened address must already carry the code that was printed for the user.
    EXPECT_NE(page.find(parts[2].str()), std::string::npos) << page;
    const auto record = kestrune::TokenStore(device_file()).load();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["name"].get<std::string>().rfind("Meld helper on ", 0), 0U);
}

TEST_F(MeldHelperTest, UnlinkForgetsTheDevice) {
    RefService service;
    link(service);
    auto helper = start(service, {"--unlink"}, std::nullopt);
    ASSERT_EQ(helper->wait_exit(), 0) << helper->output();
    // Comparing the whole list also proves that nothing else was printed.
    EXPECT_EQ(helper->lines(),
              std::vector<std::string>{"Unlinked. Also revoke it at " + service.url() + "/device"});
    EXPECT_FALSE(kestrune::TokenStore(device_file()).load());
}

// The device is linked first, so the absent folder option is the only thing that can stop the
// helper.
TEST_F(MeldHelperTest, ClipsDirIsRequiredToRun) {
    RefService service;
    link(service);
    auto helper = start(service, {}, std::nullopt);
    ASSERT_EQ(helper->wait_exit(), 2) << helper->output();
    EXPECT_NE(helper->output().find("--clips-dir is required"), std::string::npos)
        << helper->output();
}

} // namespace
