// The tray application's logic through the real App: menu texts and states,
// status texts and one-time messages, the retry cadence on a fake clock,
// hotkey changes, clip lengths, autostart and sign-in. The tray toolkit is a
// recording view; the engine talks to nothing unless a case gives it a peer.
#include "app/app.hpp"
#include "engine_fixture.hpp"
#include "kestrune/platform/hotkey_listener.hpp"
#include "ref_service.hpp"
#include "test_media.hpp"
#include "test_names.hpp"
#include "ws_test_server.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::EngineHome;

// Writes down what the App asks of the tray and answers its dialogs from fields the test sets. An
// answer stays in place until the test changes it, so it also serves later dialogs.
class RecordingView : public TrayView {
  public:
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::optional<fs::path>> click_targets; // one per message
    std::vector<std::string> tooltips;
    std::optional<std::string> text_answer;
    std::optional<fs::path> folder_answer;
    std::vector<std::string> asked;
    std::vector<fs::path> opened;
    bool quit_called = false;
    bool icon = true;
    int menu_changes = 0;

    void show_message(const std::string& title, const std::string& text,
                      const std::optional<fs::path>& open_on_click) override {
        messages.emplace_back(title, text);
        click_targets.push_back(open_on_click);
    }
    bool icon_shown() const override { return icon; }
    void set_tooltip(const std::string& text) override { tooltips.push_back(text); }
    void menu_changed() override { ++menu_changes; }
    std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                        const std::string& initial) override {
        // Joined with bars, so that a test compares title, prompt and preset value in one string.
        asked.push_back(title + "|" + prompt + "|" + initial);
        return text_answer;
    }
    std::optional<fs::path> ask_folder(const std::string& title, const fs::path& initial) override {
        asked.push_back(title + "|" + initial.string());
        return folder_answer;
    }
    void open_path(const fs::path& path) override { opened.push_back(path); }
    void quit() override { quit_called = true; }
};

// A listener that hears nothing. That a hotkey was armed shows in `armed_`, not here.
class Listener : public platform::HotkeyListener {
  public:
    void stop() noexcept override {}
};

// One App on a temporary home; every background job runs at once, in line.
class AppTest : public ::testing::Test {
  protected:
    // Has to happen before an App exists, so that clips and parked jobs land in the temporary home
    // from the start.
    AppTest() { home_.settings->set("save_dir", home_.output_root().string()); }

    // `adjust` changes the options last (a peer's port, a failing connection).
    App& make(const std::string& api = "http://127.0.0.1:9",
              const std::function<void(App::Options&)>& adjust = {}) {
        // The callbacks below capture `this` and read the fixture's fields when called. A test can
        // therefore change `now_`, `obs_running_` or the error texts after make() and the App sees
        // it.
        App::Options options;
        options.engine = home_.options(api);
        options.engine.notify = {}; // the App's toast, as in the tray
        options.engine.port_open = [](int) { return false; };
        options.engine.obs_running = [this] { return obs_running_; };
        // Work runs inside the call that starts it, so its effects are there when activate() or
        // loop_pass() returns and no test has to wait.
        options.spawn = [](std::function<void()> work) { work(); };
        options.clock = [this] { return now_; };
        // Sleeping only moves the fake clock, so waiting loops reach their deadlines without real
        // time passing.
        options.sleep = [this](double seconds) { now_ += seconds; };
        options.print = [this](const std::string& line) { printed_.push_back(line); };
        options.listen =
            [this](std::string_view form,
                   platform::HotkeyListener::OnPress) -> std::unique_ptr<platform::HotkeyListener> {
            // A form is recorded only when arming succeeds, so `armed_` holds no refused hotkeys.
            // The error text is read at each call, which lets a test break a listener that worked
            // before.
            if (!hotkey_error_.empty()) {
                throw platform::HotkeyUnavailable(hotkey_error_);
            }
            armed_.emplace_back(form);
            return std::make_unique<Listener>();
        };
        options.set_autostart = [this](bool on) {
            if (!autostart_error_.empty()) {
                throw std::runtime_error(autostart_error_);
            }
            autostart_calls_.push_back(on);
        };
        options.open_browser = [this](const std::string& url) { browser_.push_back(url); };
        // Unlike the engine's sleep, this one leaves `now_` alone: the linker's polls follow each
        // other directly, on a clock that stands still.
        options.linker.sleep = [](double) {};
        options.linker.clock = [this] { return now_; };
        // Copied here, unlike the values behind the callbacks, so a test has to set
        // `no_autostart_` before make().
        options.no_autostart = no_autostart_;
        options.host = "test-box";
        if (adjust) {
            // Comes last so that it can override any default above, such as the port that never
            // answers.
            adjust(options);
        }
        app_ = std::make_unique<App>(home_.settings, std::move(options));
        app_->attach(&view_);
        return *app_;
    }

    static const MenuItem& find(const std::vector<MenuItem>& menu, const std::string& text) {
        // Searches three levels, parents before their children, and gives the first match. The
        // result refers into `menu`: with find(app.menu(), ...) the list is gone at the end of the
        // statement, so its field has to be read there and the reference not kept.
        for (const MenuItem& entry : menu) {
            if (entry.text == text) {
                return entry;
            }
            for (const MenuItem& child : entry.children) {
                if (child.text == text) {
                    return child;
                }
                for (const MenuItem& grandchild : child.children) {
                    if (grandchild.text == text) {
                        return grandchild;
                    }
                }
            }
        }
        // Throws because a reference cannot say "not found"; the test then fails with the missing
        // text.
        throw std::runtime_error("no menu item " + text);
    }

    std::vector<std::string> toasts() const {
        std::vector<std::string> out;
        for (const auto& [title, text] : view_.messages) {
            // Checks the title on the way, so the tests need to compare only the texts, in the
            // order shown.
            EXPECT_EQ(title, "Kestrune");
            out.push_back(text);
        }
        return out;
    }

    // Makes the home count as linked without a service behind it, for tests that need a link but
    // no upload.
    void link() const {
        home_.link(json{{"device_token", "t"}, {"device_id", "d"}, {"login", "me"}});
    }

    EngineHome home_;
    RecordingView view_;
    std::unique_ptr<App> app_;
    double now_ = 1000;
    bool obs_running_ = false;
    std::string hotkey_error_;
    std::string autostart_error_;
    std::optional<std::string> no_autostart_ = std::string();
    std::vector<std::string> printed_;
    std::vector<std::string> armed_;
    std::vector<bool> autostart_calls_;
    std::vector<std::string> browser_;
};

TEST_F(AppTest, MenuFollowsTheLinkTheHotkeyAndTheClipLength) {
    App& app = make();
    auto menu = app.menu();
    // An ASSERT, because the fixed indices below would read past the end of a shorter menu. A new
    // top-level entry shifts those indices too.
    ASSERT_EQ(menu.size(), 9U);
    EXPECT_EQ(menu[0].text, "Clip that  (Ctrl+Shift+C)");
    EXPECT_TRUE(menu[0].is_default);
    EXPECT_EQ(menu[1].text, "Starting\u2026");
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_EQ(menu[2].text, "Sign in\u2026");
    EXPECT_TRUE(menu[2].enabled);
    EXPECT_FALSE(menu[3].visible); // no code yet
    EXPECT_EQ(menu[4].text, "Open clips folder");
    EXPECT_TRUE(menu[5].separator);
    EXPECT_EQ(menu[6].text, "Settings");
    EXPECT_EQ(menu[7].text, "Kestrune Desktop 1.0.6");
    EXPECT_EQ(menu[8].text, "Quit");
    EXPECT_EQ(find(menu, "Hotkey: Ctrl+Shift+C\u2026").id, "hotkey");
    EXPECT_TRUE(find(menu, "60 s").checked);
    EXPECT_FALSE(find(menu, "90 s").checked);
    EXPECT_FALSE(find(menu, "Start with computer").checked);
    EXPECT_FALSE(find(menu, "Sign out").enabled);

    // The part after the colon is the value to set; the choice behaves like a radio group, so 60 s
    // loses its mark.
    app.activate("seconds:90");
    EXPECT_EQ(home_.settings->number("seconds"), 90);
    menu = app.menu();
    EXPECT_TRUE(find(menu, "90 s").checked);
    EXPECT_FALSE(find(menu, "60 s").checked);

    // The link is written behind the App's back, after it was built. The menu has to show it at
    // the next menu() call, without a restart.
    link();
    menu = app.menu();
    EXPECT_EQ(menu[2].text, "Signed in");
    EXPECT_FALSE(menu[2].enabled);
    EXPECT_TRUE(find(menu, "Sign out").enabled);
    app.activate("sign_out");
    EXPECT_FALSE(app.engine().client()->linked());
    EXPECT_EQ(toasts(), std::vector<std::string>{"Signed out"});

    app.activate("open_clips");
    // Opens the folder of finished clips, not the root the user picked as `save_dir`.
    EXPECT_EQ(view_.opened, std::vector<fs::path>{home_.output_root() / "Kestrune" / "formatted"});
    app.activate("version");
    // The page hangs off the API address given to make(), so a different service gets its own
    // page.
    EXPECT_EQ(browser_, std::vector<std::string>{"http://127.0.0.1:9/addons"});
    app.activate("quit");
    EXPECT_TRUE(view_.quit_called);
}

TEST_F(AppTest, WhileLiveChoiceAndItsRateComeFromTheSettingsMenu) {
    App& app = make();
    EXPECT_TRUE(find(app.menu(), "Upload gently").checked);
    EXPECT_EQ(find(app.menu(), "Upload after the stream").id, "while_live:after_stream");
    app.activate("while_live:after_stream");
    EXPECT_EQ(home_.settings->text("while_live"), "after_stream");
    EXPECT_TRUE(find(app.menu(), "Upload after the stream").checked);
    EXPECT_FALSE(find(app.menu(), "Upload gently").checked);
    app.activate("while_live:turbo"); // not a choice: nothing changes
    EXPECT_EQ(home_.settings->text("while_live"), "after_stream");

    // The rate: a number is kept (raised to the floor), empty goes back to the
    // stream's half, anything else is refused with a word and changes nothing.
    struct Case {
        std::optional<std::string> answer;
        long long kept;
    };
    // The rows build on each other. 120 is raised to the floor of 500, and the 500 in the next
    // three rows shows that a word, a negative number and a cancelled dialog left it alone. The
    // empty answer then stores 0.
    const Case cases[] = {
        {"1800", 1800}, {"120", 500}, {"lots", 500}, {"-3", 500}, {std::nullopt, 500}, {"", 0},
    };
    for (const Case& c : cases) {
        view_.text_answer = c.answer;
        app.change_live_rate();
        EXPECT_EQ(home_.settings->number("live_upload_kbps"), c.kept) << c.answer.value_or("-");
    }
    // A stored 0 is shown as half the stream's rate, not as a number.
    EXPECT_EQ(find(app.menu(), "Gentle rate: half the stream's\u2026").id, "live_rate");
    // Two toasts for six answers: only "lots" and "-3" are complained about. Cancelling, clearing
    // and raising to the floor happen silently.
    EXPECT_EQ(toasts(), (std::vector<std::string>{
                            "Gentle rate not changed: give a whole number of kbit/s.",
                            "Gentle rate not changed: give a whole number of kbit/s."}));
}

TEST_F(AppTest, StatusLoopShowsEachOneTimeMessageOnce) {
    App& app = make();
    app.loop_pass(); // no OBS folder, nothing running
    EXPECT_EQ(app.status(), "waiting for OBS or Meld Studio");
    EXPECT_EQ(view_.tooltips.back(), "Kestrune: waiting for OBS or Meld Studio");

    // The folder is what makes OBS count as installed; until now the App had nothing to set up.
    fs::create_directories(home_.dir / "obs-studio");
    obs_running_ = true;
    // Each state gets two passes, and the second must not repeat the toast. While OBS runs the
    // user is asked to close it; once it is closed the connection is switched on and the second
    // toast follows.
    app.loop_pass();
    app.loop_pass();
    obs_running_ = false;
    app.loop_pass();
    app.loop_pass();
    EXPECT_EQ(app.status(), "waiting for OBS or Meld Studio (restart OBS once)");
    EXPECT_EQ(toasts(),
              (std::vector<std::string>{
                  "One-time setup: close OBS so Kestrune can turn on its connection, "
                  "then open OBS again.",
                  "OBS connection turned on. Start OBS (once) and Kestrune will connect."}));
    // Toasts also go to the printed output, with the program's name in front.
    EXPECT_EQ(printed_[0], "Kestrune: " + toasts()[0]);
}

TEST_F(AppTest, ParkedJobsAreRetriedAtTheFirstPassThenEveryFiveMinutes) {
    link();
    App& app = make();
    const fs::path pending = home_.output_root() / "Kestrune" / "pending";
    fs::create_directories(pending);
    // A record the retry pass cannot read is moved aside: proof the pass ran.
    const auto pass_retries = [&] {
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before the pass looks at it.
        std::ofstream(pending / "broken.json") << "{not json";
        app.loop_pass();
        // Still there means this pass did not look at the parked jobs.
        const bool retried = !fs::exists(pending / "broken.json");
        fs::remove(pending / "broken.json");
        // Clears what the retry pass moved aside, so each round starts with the one broken file
        // only.
        for (const auto& entry : fs::directory_iterator(pending)) {
            fs::remove(entry.path());
        }
        // Five seconds per pass: pass 60 falls exactly 300 s after the first and does not retry
        // yet, pass 61 at 305 s does.
        now_ += 5;
        return retried;
    };
    std::vector<bool> seen;
    // 62 passes have the indices 0 to 61, just enough to see the second retry.
    for (int pass = 0; pass < 62; ++pass) {
        seen.push_back(pass_retries());
    }
    std::vector<std::size_t> retried_at;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i]) {
            retried_at.push_back(i);
        }
    }
    // 0 s, then the first pass more than 300 s later (305 s), and so on.
    EXPECT_EQ(retried_at, (std::vector<std::size_t>{0, 61}));
}

TEST_F(AppTest, HotkeyChangesAreArmedOrRefusedWithTheirMessages) {
    App& app = make();
    app.bind_hotkey();
    EXPECT_EQ(armed_, std::vector<std::string>{"<ctrl>+<shift>+c"});

    // One hotkey in three spellings: typed as "ctrl+alt+k", armed as "<ctrl>+<alt>+k", and stored
    // and shown as "Ctrl+Alt+K".
    view_.text_answer = "ctrl+alt+k";
    app.change_hotkey();
    EXPECT_EQ(view_.asked.back(),
              "Kestrune hotkey|New hotkey (e.g. Ctrl+Shift+C, Alt+F9):|Ctrl+Shift+C");
    EXPECT_EQ(armed_.back(), "<ctrl>+<alt>+k");
    EXPECT_EQ(home_.settings->text("hotkey"), "Ctrl+Alt+K");
    EXPECT_EQ(app.menu()[0].text, "Clip that  (Ctrl+Alt+K)");

    // A letter without a modifier is refused with a toast, and the former hotkey stays in the
    // settings.
    view_.text_answer = "k";
    app.change_hotkey();
    view_.text_answer = std::nullopt; // cancelled: nothing happens
    app.change_hotkey();
    EXPECT_EQ(home_.settings->text("hotkey"), "Ctrl+Alt+K");

    // From now on arming throws. The App must take that as a state to report, with the menu as the
    // way out, and not let the exception through.
    hotkey_error_ = "no display";
    app.bind_hotkey();
    EXPECT_FALSE(app.hotkey_armed());
    EXPECT_EQ(toasts(), (std::vector<std::string>{
                            "Hotkey is now Ctrl+Alt+K",
                            "Hotkey not changed: add Ctrl, Alt or Shift (only F-keys work alone)",
                            "Hotkey unavailable (no display). Use the tray menu's Clip that."}));
}

TEST_F(AppTest, AutostartFollowsTheMenuAndIsRewrittenAtStart) {
    // Linked beforehand, so that the start() calls below do not go off into a sign-in.
    link();
    App& app = make();
    app.activate("autostart");
    EXPECT_EQ(autostart_calls_, std::vector<bool>{true});
    EXPECT_TRUE(home_.settings->flag("autostart"));
    EXPECT_TRUE(find(app.menu(), "Start with computer").checked);

    // The second activation would switch autostart off. Since the system call fails, the setting
    // must stay on, or menu and system would disagree.
    autostart_error_ = "access denied";
    app.activate("autostart");
    EXPECT_TRUE(home_.settings->flag("autostart")) << "a failed switch keeps the setting";
    EXPECT_EQ(toasts(), std::vector<std::string>{"Couldn't change autostart (access denied)"});
    // Has to be cleared, or the rewrite at the start below would fail as well.
    autostart_error_.clear();

    // Started by autostart (background): the entry is rewritten, no welcome.
    autostart_calls_.clear();
    view_.messages.clear();
    app.start(true);
    EXPECT_EQ(autostart_calls_, std::vector<bool>{true});
    EXPECT_TRUE(toasts().empty());
    // The same start made by the user, not in the background, does show the welcome.
    app.start(false);
    EXPECT_EQ(toasts(),
              std::vector<std::string>{"Kestrune is running in the tray. Hotkey: Ctrl+Shift+C"});
}

TEST_F(AppTest, NoAutostartVariableLeavesTheEntryAlone) {
    // The setting is on, so without the variable this start would rewrite the entry, as the test
    // above shows.
    home_.settings->set("autostart", true);
    no_autostart_ = "1";
    link();
    App& app = make();
    app.start(true);
    EXPECT_TRUE(autostart_calls_.empty());
}

TEST_F(AppTest, MeldFolderIsPickedInADialog) {
    App& app = make();
    view_.folder_answer = home_.dir / "meld clips";
    app.activate("meld_dir");
    // Nothing follows the bar because no folder has been chosen yet, so the dialog opens without a
    // preset one.
    EXPECT_EQ(view_.asked, std::vector<std::string>{"Pick Meld Studio's clip folder|"});
    EXPECT_EQ(home_.settings->text("meld_clips_dir"), (home_.dir / "meld clips").string());
    EXPECT_EQ(toasts(), std::vector<std::string>{"Meld clip folder set"});
}

// The first start without a link opens the sign-in page once and ends linked.
TEST_F(AppTest, FirstStartSignsInThroughTheBrowserOnce) {
    // The service approves the sign-in by itself, so the flow, which runs in line, is finished
    // when start() returns.
    kestrune::testing::RefService service({"--auto-approve"});
    App& app = make(service.url());
    app.start(false);
    ASSERT_TRUE(app.engine().client()->linked()) << ::testing::PrintToString(printed_);
    ASSERT_EQ(browser_.size(), 1U);
    // A starts-with check: only the service's address is fixed, the rest of the page's URL is left
    // open.
    EXPECT_EQ(browser_[0].rfind(service.url(), 0), 0U) << browser_[0];
    const auto record = app.engine().client()->linked();
    // The device name is made from the `host` option, which make() sets to "test-box".
    EXPECT_EQ((*record)["name"], "Kestrune Desktop on test-box");
    EXPECT_EQ(app.menu()[2].text, "Signed in");
    EXPECT_FALSE(app.menu()[3].visible);
    app.sign_in(); // linked: nothing more
    EXPECT_EQ(browser_.size(), 1U);
}

// Every pass of the status loop sets the status; the tray (whose open menu
// redraws at each touch) hears of it only when the text changed.
TEST_F(AppTest, StatusReachesTheTrayOnlyWhenItChanges) {
    App& app = make();
    for (int pass = 0; pass < 4; ++pass) {
        app.loop_pass();
    }
    // Compares the whole list, so a second, identical tooltip from passes two to four would fail
    // here.
    EXPECT_EQ(view_.tooltips, std::vector<std::string>{"Kestrune: waiting for OBS or Meld Studio"});
    EXPECT_EQ(view_.menu_changes, 1);
    fs::create_directories(home_.dir / "obs-studio");
    app.loop_pass(); // the websocket switched on in OBS's files: a new text
    EXPECT_EQ(view_.tooltips.back(), "Kestrune: waiting for OBS or Meld Studio (restart OBS once)");
    EXPECT_EQ(view_.menu_changes, 2);
}

// The status and toasts of what the loop meets, one OBS situation per row.
struct ObsSituation {
    const char* label;
    bool obs_running;   // OBS's process runs (its websocket port stays closed)
    bool listens;       // something listens on the OBS port
    const char* refuse; // the connection fails with: "auth", "other" or ""
    // The expected menu line and the toasts after two passes.
    std::string status;
    std::vector<std::string> toasts;
};

// GoogleTest finds this by argument lookup and prints the label where it would otherwise dump the
// row's bytes.
void PrintTo(const ObsSituation& row, std::ostream* out) {
    *out << row.label;
}

// Each row gets a fresh fixture, so neither toasts nor settings carry over from one situation to
// the next.
class ObsSituations : public AppTest, public ::testing::WithParamInterface<ObsSituation> {};

TEST_P(ObsSituations, SayWhatStandsInOneSentence) {
    const ObsSituation& row = GetParam();
    fs::create_directories(home_.dir / "obs-studio");
    // OBS's files say the server is on, so nothing is switched on meanwhile.
    std::ofstream(home_.dir / "obs-studio" / "global.ini")
        << "[OBSWebSocket]\nServerEnabled=" << (row.obs_running && !row.listens ? "false" : "true")
        << "\nServerPassword=pw\n";
    obs_running_ = row.obs_running;
    const std::string refuse = row.refuse;
    // `row` can be held by reference because GoogleTest keeps the parameter alive for the whole
    // test; `refuse` is copied into the callback.
    App& app = make("http://127.0.0.1:9", [&row, refuse](App::Options& options) {
        // Only port 4455 can be open, and only in the rows where something listens.
        options.engine.port_open = [&row](int port) { return row.listens && port == 4455; };
        // Stands in for connecting and fails each time. The type matters: AuthError leads to the
        // advice about the password, while another exception has its text put into the status
        // line.
        options.engine.obs = [refuse](int,
                                      const std::string&) -> std::shared_ptr<obsws::OBSClient> {
            if (refuse == "auth") {
                throw obsws::AuthError("OBS rejected the password (authentication failed)");
            }
            throw std::runtime_error("the server dropped the connection");
        };
    });
    // Two passes, so a toast repeated by the second one would show up in the comparison.
    app.loop_pass();
    app.loop_pass();
    EXPECT_EQ(app.status(), row.status);
    EXPECT_EQ(toasts(), row.toasts);
    EXPECT_EQ(row.status.find('('), std::string::npos) << "no parenthesis in a menu line";
}

// Only the first row expects a toast, as the user has to act on OBS once. The other two situations
// speak through the status line alone.
INSTANTIATE_TEST_SUITE_P(
    Table, ObsSituations,
    ::testing::Values(
        ObsSituation{"websocket_off_in_a_running_obs",
                     true,
                     false,
                     "",
                     "OBS is open with its websocket server off; close OBS once so Kestrune can "
                     "switch it on",
                     {"One-time setup: close OBS so Kestrune can turn on its connection, then open "
                      "OBS again."}},
        ObsSituation{"password_refused",
                     true,
                     true,
                     "auth",
                     "OBS refused Kestrune's password; check Tools \u2192 WebSocket Server "
                     "Settings in OBS",
                     {}},
        ObsSituation{"connection_fails",
                     true,
                     true,
                     "other",
                     "OBS found, can't connect: the server dropped the connection",
                     {}}),
    kestrune::testing::RowLabel{});

// OBS that answers like obs-websocket 5, then goes away when told to: at the
// next request other than `answered_after_quit`.
struct ObsPeer {
    // Atomic because the test sets it while the server's handler may be reading it.
    std::atomic<bool> quit{false};
    std::string answered_after_quit;
    // Both replies have to be set before the App connects. An object with "fail" turns into a
    // refused request with that code.
    json replay_buffer = json{{"outputActive", true}};
    json start_reply = json::object(); // StartReplayBuffer's answer; {"fail": code}
    // Declared last on purpose: the handler reads the fields above, so they must be built before
    // the server starts and still exist while it is torn down.
    kestrune::testing::WsTestServer server{[this](kestrune::testing::ServerSide& side) {
        // The greeting carries no authentication challenge, so the client can identify without a
        // password. The next message received is taken as that identification, whatever it says.
        side.send(R"({"op": 0, "d": {"obsWebSocketVersion": "5.0.1", "rpcVersion": 1}})");
        if (!side.receive()) {
            return;
        }
        side.send(R"({"op": 2, "d": {"negotiatedRpcVersion": 1}})");
        while (auto message = side.receive()) {
            const json request = json::parse(*message)["d"];
            const std::string type = request["requestType"];
            // With `answered_after_quit` set to "GetVersion", that request still gets its answer
            // and the next different one meets the close.
            if (quit && type != answered_after_quit) {
                side.close(1001, "Server stopping.");
                return;
            }
            json reply = type == "GetReplayBufferStatus" ? replay_buffer
                         : type == "StartReplayBuffer"   ? start_reply
                                                         : json::object();
            // The request's id is sent back, as the client matches answers to requests by it.
            json d{{"requestType", type}, {"requestId", request["requestId"]}};
            if (reply.contains("fail")) {
                d["requestStatus"] = {{"result", false}, {"code", reply["fail"]}};
            } else {
                d["requestStatus"] = {{"result", true}, {"code", 100}};
                d["responseData"] = reply;
            }
            side.send(json{{"op", 7}, {"d", d}}.dump());
        }
    }};
};

// OBS closing is told whichever request of a pass is the first to find it
// gone: the health check, or the stream's state asked right after it.
class ObsClosing : public AppTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ObsClosing, IsToldAndTheSecondRestartOBS29NeedsIsAskedFor) {
    // Declared before make(), because the port callback refers to it.
    ObsPeer obs;
    obs.answered_after_quit = GetParam();
    // OBS 29.0 without a Replay Buffer in the profile it started with.
    obs.replay_buffer = json{{"fail", 604}};
    obs.start_reply = json{{"fail", 604}};
    fs::create_directories(home_.dir / "obs-studio");
    std::ofstream(home_.dir / "obs-studio" / "global.ini")
        << "[OBSWebSocket]\nServerEnabled=true\nAuthRequired=false\nServerPort="
        << obs.server.port() << "\n";
    App& app = make("http://127.0.0.1:9", [&obs](App::Options& options) {
        // The port counts as closed from the moment `quit` is set, so the App finds no OBS to
        // reconnect to after the loss.
        options.engine.port_open = [&obs](int port) {
            return port == obs.server.port() && !obs.quit;
        };
    });
    app.loop_pass();
    EXPECT_EQ(app.status(), "connected to OBS \u00b7 restart OBS once to start the Replay Buffer");
    // Set between two passes, so the loss is first noticed by a request of the next one.
    obs.quit = true;
    app.loop_pass();
    // Only in the "GetVersion" case did the health check still succeed, which costs one more pass
    // before the status says so.
    if (!GetParam().empty()) {
        // The stream's state lost the connection; this pass finds no OBS.
        app.loop_pass();
    }
    EXPECT_EQ(app.status(), "OBS closed");
    EXPECT_EQ(toasts(), (std::vector<std::string>{
                            "OBS needs one more restart before its Replay Buffer can start. "
                            "Restart OBS, and Kestrune is ready to clip.",
                            "OBS closed: clips wait until it is back."}));
    // The App goes first: its callback refers to `obs`, a local that ends with this test while
    // `app_` belongs to the fixture. It also gives up its side of the connection before the server
    // is finished.
    app_.reset();
    (void)obs.server.finish();
}

// Test names may not be empty, and one of the parameters is, so both cases get a readable name.
INSTANTIATE_TEST_SUITE_P(FirstToNotice, ObsClosing, ::testing::Values("", "GetVersion"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             return param.param.empty() ? std::string("health_check")
                                                        : std::string("stream_state");
                         });

// A damaged settings file was moved aside at load: the first start says so, once.
TEST_F(AppTest, ResetSettingsAreToldAtStart) {
    // The JSON breaks off in the middle, as after an interrupted write.
    std::ofstream(home_.dir / "broken.json") << "{\"seconds\": 9";
    // Loading is what moves the file aside. It must come before make(), which hands
    // `home_.settings` to the App.
    home_.settings = std::make_shared<settings::Settings>(home_.dir / "broken.json");
    link();
    App& app = make();
    // Background starts, so no welcome mixes with the message; the second start must stay silent.
    app.start(true);
    app.start(true);
    EXPECT_EQ(toasts(), std::vector<std::string>{
                            "Kestrune's settings could not be read and were reset to the defaults; "
                            "the damaged file is kept as broken.json.bad."});
}

// Without a tray icon the welcome does not claim one.
TEST_F(AppTest, WelcomeOnlyWithAnIcon) {
    link();
    App& app = make();
    // Changed after make(): the App has to ask the view at each start and not remember the answer.
    view_.icon = false;
    app.start(false);
    EXPECT_TRUE(toasts().empty());
    view_.icon = true;
    app.start(false);
    EXPECT_EQ(toasts(),
              std::vector<std::string>{"Kestrune is running in the tray. Hotkey: Ctrl+Shift+C"});
}

// A parked job of a clip kept in "raw", as the pipeline leaves it.
void park(const fs::path& root, const std::string& name) {
    const fs::path raw = root / "Kestrune" / "raw" / (name + "_obs_raw.mp4");
    fs::create_directories(raw.parent_path());
    // A playable file of 3 seconds, matching the "duration" in the record, since the retry uploads
    // it for real.
    kestrune::testing::make_clip(raw, 3);
    const fs::path pending = root / "Kestrune" / "pending";
    fs::create_directories(pending);
    // The record looks like a job that failed once for lack of a connection: one try so far, error
    // "offline".
    std::ofstream(pending / (raw.filename().string() + ".json")) << json{
        {"raw", raw.string()}, {"duration", 3.0},    {"keep_last", 60}, {"prefs", json::object()},
        {"created", 0},        {"error", "offline"}, {"tries", 1}}.dump();
}

// A retried clip's Short is toasted by its file name, and a click opens the clips folder.
TEST_F(AppTest, RetriedShortIsToldByNameAndOpensTheClipsFolder) {
    kestrune::testing::RefService service;
    // A device the service itself created, as link()'s made-up token would not be known to it.
    home_.link(service.create_device());
    park(home_.output_root(), "2026-12-31_10-00-00");
    App& app = make(service.url());
    // One pass is enough, because the first pass of an App retries the parked jobs.
    app.loop_pass();
    const auto said = toasts();
    ASSERT_EQ(said.size(), 1U) << ::testing::PrintToString(printed_);
    EXPECT_EQ(said[0].rfind("Your Short is ready: ", 0), 0U) << said[0];
    const std::string name = said[0].substr(std::string("Your Short is ready: ").size());
    // A slash would mean that a path, not the bare file name, ended up in the toast.
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    const fs::path formatted = home_.output_root() / "Kestrune" / "formatted";
    EXPECT_TRUE(fs::exists(formatted / name));
    // The target is the folder, not the clip in it.
    EXPECT_EQ(view_.click_targets.back(), std::optional<fs::path>(formatted));
}

// The service refusing the device's link (401) signs the device out: the menu
// offers "Sign in…" again and a toast says why; after the new sign-in a
// retry pass runs at once, so the clips that waited for it go up.
TEST_F(AppTest, RefusedLinkSignsOutAndANewSignInRetriesAtOnce) {
    kestrune::testing::RefService service({"--auto-approve", "--instant"});
    const json record = service.create_device();
    home_.link(record);
    park(home_.output_root(), "2026-12-31_10-00-00");
    // Revoked at the service only; the home keeps its record. That is why the App still shows
    // "Signed in" until the retry's upload is refused.
    service.admin("POST", "/admin/devices/" + record["device_id"].get<std::string>() + "/revoke");
    App& app = make(service.url());
    EXPECT_EQ(app.menu()[2].text, "Signed in");
    app.loop_pass();
    EXPECT_FALSE(app.engine().client()->linked()) << ::testing::PrintToString(printed_);
    EXPECT_EQ(app.menu()[2].text, "Sign in\u2026");
    EXPECT_TRUE(app.menu()[2].enabled);
    EXPECT_EQ(toasts(), std::vector<std::string>{
                            "The Kestrune service no longer accepts this computer's sign-in, so it "
                            "is signed out. Choose Sign in\u2026 in the tray menu; waiting clips "
                            "upload once you have."});

    // The clip the old link was refused for waited, parked, for the new one.
    const fs::path pending = home_.output_root() / "Kestrune" / "pending";
    const fs::path waiting = pending / "2026-12-31_10-00-00_obs_raw.mp4.json";
    ASSERT_TRUE(fs::exists(waiting)) << "kept for the next link";
    // Nothing was accepted under the old link, so the count of 1 further down can only come from
    // the new one.
    EXPECT_EQ(service.stats()["upload_total"], 0);
    // No loop pass and no time step follow, so the upload checked below must have been started by
    // the sign-in itself, not by the five-minute cadence.
    app.activate("sign_in");
    ASSERT_TRUE(app.engine().client()->linked()) << ::testing::PrintToString(printed_);
    EXPECT_FALSE(fs::exists(waiting)) << "uploaded by the retry pass after the sign-in";
    EXPECT_EQ(service.stats()["upload_total"], 1);
    EXPECT_TRUE(fs::exists(home_.output_root() / "Kestrune" / "formatted" /
                           "2026-12-31_10-00-00_Kestrune.mp4"));
}

// A 401 for a link that another program has replaced meanwhile keeps the new link.
TEST_F(AppTest, RefusedOldLinkLeavesANewerOneAlone) {
    kestrune::testing::RefService service;
    const json old_record = service.create_device();
    home_.link(old_record);
    park(home_.output_root(), "2026-12-31_10-00-00");
    service.admin("POST",
                  "/admin/devices/" + old_record["device_id"].get<std::string>() + "/revoke");
    // Created after the revocation, so only the old record is refused by the service.
    const json new_record = service.create_device();
    bool relinked = false;
    App& app = make(service.url(), [&](App::Options& options) {
        // The OBS module's helper links anew while the retry pass is under way.
        options.engine.log = [&](const std::string&) {
            // The first log line of the pass swaps the link, after the App has begun its work. The
            // flag keeps later lines from writing it again.
            if (!relinked) {
                relinked = true;
                home_.link(new_record);
            }
        };
    });
    app.loop_pass();
    // If nothing had been logged, the link would not have been swapped and the check below would
    // not test this case.
    ASSERT_TRUE(relinked);
    // The whole record is compared, so a sign-out or a return to the old link would both fail.
    EXPECT_EQ(app.engine().client()->linked(), std::optional<json>(new_record));
}

} // namespace
} // namespace kestrune::app
