// The tray face for real: Kestrune started without flags on a private X
// server (Xvfb) with a system-tray host (trayer), its icon found on screen by
// its colours, its menu opened and used with xdotool, sign-in against the
// reference service, and a second instance.
#include "child.hpp"
#include "files.hpp"
#include "kestrune/storage.hpp"
#include "obs_harness.hpp"
#include "obsconfig/ini.hpp"
#include "obsconfig/text_file.hpp"
#include "obsconfig/websocket_config.hpp"
#include "ref_service.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using meldtest::Child;
using namespace std::chrono_literals;

// A session bus address that leads nowhere: with none at all, libdbus under
// the tray's Qt would start a bus through the X display, and that daemon
// would outlive the test.
std::string no_session_bus(const fs::path& home) {
    return "unix:path=" + (home / "no-session-bus").string();
}

struct Point {
    int x = 0;
    int y = 0;
};

// The words that start a network namespace of the child's own with its
// loopback up, so the tray's single-instance port (127.0.0.1:47613) never
// meets a tray already running on this machine; empty where namespaces
// cannot be made (no permission).
std::vector<std::string> own_network() {
    static const std::vector<std::string> prefix = [] {
        std::vector<std::string> words{"unshare", ::geteuid() == 0 ? "-n" : "-rn",    "sh",
                                       "-c",      "ip link set lo up && exec \"$@\"", "sh"};
        std::vector<std::string> probe = words;
        probe.emplace_back("true");
        Child run(probe);
        return run.wait_exit(30s) == 0 ? words : std::vector<std::string>{};
    }();
    return prefix;
}

class TrayReal : public ::testing::Test {
  protected:
    TrayReal() {
        for (const auto& folder : {home(), config() / "Kestrune", bin()}) {
            fs::create_directories(folder);
        }
        // Nothing else is found: OBS and Meld Studio are looked for on ports
        // nobody uses, and OBS's folder does not exist.
        std::ofstream(config() / "Kestrune" / "desktop.json")
            << R"({"obs_port": 1, "meld_port": 2})";
        // The user's browser: headless Chromium approves the page it is given.
        const fs::path driver = KESTRUNE_E2E_LINK_DIR;
        std::ofstream(bin() / "xdg-open")
            << "#!/bin/sh\necho \"$1\" >> '" << (dir_ / "opened.txt").string() << "'\n"
            << "exec node '" << (driver / "approve.mjs").string() << "' \"$1\" >> '"
            << (dir_ / "browser.log").string() << "' 2>&1\n";
        fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    }

    fs::path home() const { return dir_ / "home"; }
    fs::path config() const { return dir_ / "config"; }
    fs::path bin() const { return dir_ / "bin"; }

    // `bus`: the session bus the tray sees; none by default. `isolated`: in a
    // network namespace of its own (it then reaches no service on this host).
    std::unique_ptr<Child> kestrune(const std::string& api,
                                    std::optional<std::string> bus = std::nullopt,
                                    bool isolated = false, Child::Env changes = {}) const {
        if (!bus) {
            bus = no_session_bus(home());
        }
        const char* path = std::getenv("PATH");
        std::vector<std::string> command = isolated ? own_network() : std::vector<std::string>{};
        command.emplace_back(KESTRUNE_BINARY);
        Child::Env env{{"HOME", home().string()},
                       {"XDG_CONFIG_HOME", config().string()},
                       {"KESTRUNE_API", api},
                       {"KESTRUNE_NO_AUTOSTART", "1"},
                       {"DISPLAY", x_.display()},
                       {"DBUS_SESSION_BUS_ADDRESS", std::move(bus)},
                       {"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")}};
        for (auto& [name, value] : changes) {
            env[name] = std::move(value);
        }
        return std::make_unique<Child>(command, env);
    }

    // A tray in a namespace of its own, linked, with no service to reach.
    std::unique_ptr<Child> isolated_tray() const {
        kestrune::TokenStore(config() / "Kestrune" / "device.json")
            .save(nlohmann::json{{"device_token", "t"}, {"device_id", "d"}, {"login", "me"}});
        return kestrune("http://127.0.0.1:9", std::nullopt, true);
    }

    void xdotool(const std::vector<std::string>& args) const {
        std::vector<std::string> command{"xdotool"};
        command.insert(command.end(), args.begin(), args.end());
        Child run(command, {{"DISPLAY", x_.display()}});
        ASSERT_EQ(run.wait_exit(30s), 0) << run.output();
    }

    // The windows on screen, by id: the menu is one of its own.
    std::set<std::string> visible_windows() const {
        Child search({"xdotool", "search", "--onlyvisible", "--name", ""},
                     {{"DISPLAY", x_.display()}});
        (void)search.wait_exit(30s);
        const std::vector<std::string> lines = search.lines();
        return {lines.begin(), lines.end()};
    }

    // Where a window is on screen (xdotool's X, Y, WIDTH and HEIGHT).
    std::map<std::string, int> window_box(const std::string& id) const {
        Child query({"xdotool", "getwindowgeometry", "--shell", id}, {{"DISPLAY", x_.display()}});
        (void)query.wait_exit(30s);
        std::map<std::string, int> box;
        for (const std::string& line : query.lines()) {
            const auto equals = line.find('=');
            if (equals != std::string::npos && equals + 1 < line.size() &&
                line.find_first_not_of("-0123456789", equals + 1) == std::string::npos) {
                box[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
            }
        }
        return box;
    }

    // Right-clicks the icon and waits until a window that was not there
    // before (its menu) is up, so the keys that follow reach the menu however
    // slowly it opens.
    // `menu` receives the ids of the windows that opened (the menu's).
    void open_menu(const Point& icon, std::set<std::string>* menu = nullptr) const {
        const std::set<std::string> before = visible_windows();
        std::set<std::string> opened_ids;
        const auto opened = [&] {
            opened_ids.clear();
            for (const std::string& id : visible_windows()) {
                if (!before.contains(id)) {
                    opened_ids.insert(id);
                }
            }
            return !opened_ids.empty();
        };
        xdotool({"mousemove", std::to_string(icon.x), std::to_string(icon.y), "click", "3"});
        bool up = opened();
        for (int i = 0; i < 150 && !up; ++i) {
            std::this_thread::sleep_for(200ms);
            up = opened();
        }
        ASSERT_TRUE(up) << "the tray menu did not open";
        if (menu != nullptr) {
            *menu = opened_ids;
        }
        // Shown is not yet painted and ready for keys.
        std::this_thread::sleep_for(300ms);
    }

    // The screen as raw RGB, and a PNG copy kept beside the test program.
    std::vector<unsigned char> screen(const std::string& keep_as = {}) const {
        const fs::path raw = dir_ / "screen.rgb";
        Child grab({"import", "-window", "root", "-depth", "8", "rgb:" + raw.string()},
                   {{"DISPLAY", x_.display()}});
        EXPECT_EQ(grab.wait_exit(30s), 0) << grab.output();
        if (!keep_as.empty()) {
            Child png({"import", "-window", "root", keep_as}, {{"DISPLAY", x_.display()}});
            (void)png.wait_exit(30s);
        }
        std::ifstream in(raw, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The middle of the icon's red dot, once it is on screen.
    std::optional<Point> find_icon(const std::string& keep_as = {}) const {
        const auto pixels = screen(keep_as);
        if (pixels.size() != static_cast<std::size_t>(width * height * 3)) {
            return std::nullopt;
        }
        long sum_x = 0;
        long sum_y = 0;
        long red = 0;
        bool dark_seen = false;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned char* p = &pixels[static_cast<std::size_t>((y * width + x) * 3)];
                if (p[0] == 229 && p[1] == 57 && p[2] == 53) {
                    sum_x += x;
                    sum_y += y;
                    ++red;
                } else if (p[0] == 17 && p[1] == 17 && p[2] == 20) {
                    dark_seen = true;
                }
            }
        }
        if (red < 20 || !dark_seen) {
            return std::nullopt;
        }
        return Point{static_cast<int>(sum_x / red), static_cast<int>(sum_y / red)};
    }

    std::optional<Point> wait_for_icon(const std::string& keep_as = {}) const {
        for (int i = 0; i < 100; ++i) {
            if (auto found = find_icon(keep_as)) {
                return found;
            }
            std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;
    }

    // Starts the system-tray host and waits until its panel is there.
    void host_tray() {
        trayer_ = std::make_unique<Child>(
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                     "pixel", "--width", "120", "--heighttype", "pixel", "--height",
                                     "48", "--transparent", "false"},
            Child::Env{{"DISPLAY", x_.display()}});
        for (int i = 0; i < 100; ++i) {
            Child search({"xdotool", "search", "--name", "^panel$"}, {{"DISPLAY", x_.display()}});
            if (search.wait_exit(30s) == 0) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "trayer did not come up:\n" << trayer_->output();
    }

    static constexpr int width = 640;
    static constexpr int height = 480;
    kestrune::testing::TempDir dir_{"kestrune-tray-"};
    meldtest::Xvfb x_;
    std::unique_ptr<Child> trayer_;
};

TEST_F(TrayReal, IconDocksItsMenuRunsAClipAndASecondStartEndsAtOnce) {
    if (!fs::exists(fs::path(KESTRUNE_E2E_LINK_DIR) / "node_modules" / "playwright-core")) {
        GTEST_SKIP() << "playwright-core is not installed; run `npm ci` in " KESTRUNE_E2E_LINK_DIR;
    }
    kestrune::testing::RefService service;
    host_tray();
    auto tray = kestrune(service.url());
    const auto icon = wait_for_icon(std::string(KESTRUNE_ARTIFACTS) + "/tray_icon.png");
    ASSERT_TRUE(icon) << tray->output();

    // First start without a link: the sign-in page opens once, the user
    // approves it in the browser, and the tray is linked.
    const fs::path device = config() / "Kestrune" / "device.json";
    for (int i = 0; i < 600 && !kestrune::TokenStore(device).load(); ++i) {
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(kestrune::TokenStore(device).load())
        << tray->output() << kestrune::testing::read_text(dir_ / "browser.log");
    std::ifstream opened(dir_ / "opened.txt");
    std::string page;
    std::getline(opened, page);
    EXPECT_EQ(page.rfind(service.url(), 0), 0U) << page;
    EXPECT_FALSE(std::getline(opened, page)) << "the page opened twice";

    // The menu's first item is "Clip that"; neither OBS nor Meld runs.
    ASSERT_NO_FATAL_FAILURE(open_menu(*icon));
    (void)screen(std::string(KESTRUNE_ARTIFACTS) + "/tray_menu.png");
    xdotool({"key", "Down", "Return"});
    EXPECT_TRUE(tray->wait_prefix("Kestrune: Start OBS or Meld Studio first", 30s))
        << tray->output();

    auto second = kestrune(service.url());
    EXPECT_EQ(second->wait_exit(30s), 0);
    EXPECT_EQ(second->lines(), std::vector<std::string>{"Kestrune is already running"});

    // Quit, the menu's last item, ends the tray at once.
    ASSERT_NO_FATAL_FAILURE(open_menu(*icon));
    xdotool({"key", "Up", "Return"});
    EXPECT_EQ(tray->wait_exit(30s), 0) << tray->output();
}

TEST_F(TrayReal, WithoutATrayHostItSaysSoAndKeepsRunning) {
    kestrune::testing::RefService service;
    kestrune::TokenStore(config() / "Kestrune" / "device.json").save(service.create_device());
    // A session bus of the test's own, watched for notification requests.
    Child bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    const auto address =
        bus.wait_line([](const std::string& line) { return line.rfind("unix:", 0) == 0; });
    ASSERT_TRUE(address) << bus.output();
    Child monitor(
        {"dbus-monitor", "--address", *address, "interface='org.freedesktop.Notifications'"});
    ASSERT_TRUE(monitor.wait_prefix("signal", 20s)) << monitor.output();
    auto tray = kestrune(service.url(), *address);
    const auto said = tray->wait_prefix("Kestrune: No system tray on this desktop", 60s);
    ASSERT_TRUE(said) << tray->output();
    // The same words reach the desktop's notification service.
    EXPECT_TRUE(monitor.wait_line(
        [](const std::string& line) {
            return line.find("No system tray on this desktop") != std::string::npos;
        },
        20s))
        << monitor.output();
    // The status loop goes on: its first pass retries parked jobs.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(tray->wait_exit(1s).has_value()) << tray->output();
}

// The status loop's passes while the user reads the menu with neither OBS
// nor Meld Studio there: the menu stays open, and still works afterwards.
TEST_F(TrayReal, MenuStaysOpenWhileTheStatusLoopRuns) {
    if (own_network().empty()) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    host_tray();
    auto tray = isolated_tray();
    const auto icon = wait_for_icon();
    ASSERT_TRUE(icon) << tray->output();
    std::set<std::string> menu;
    ASSERT_NO_FATAL_FAILURE(open_menu(*icon, &menu));
    // OBS appears installed: the next pass switches its websocket on in its
    // files and the status changes under the open menu ("restart OBS once").
    fs::create_directories(config() / "obs-studio");
    const auto opened = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - opened < 15s) {
        const std::set<std::string> now = visible_windows();
        for (const std::string& id : menu) {
            ASSERT_TRUE(now.contains(id)) << "the menu closed after "
                                          << std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - opened)
                                                 .count()
                                          << " ms\n"
                                          << tray->output();
        }
        std::this_thread::sleep_for(250ms);
    }
    // The pass switched OBS's websocket on in its files, or (with an OBS of
    // this machine running) asked for OBS to be closed first: either way a
    // new status reached the open menu.
    EXPECT_TRUE(
        fs::exists(config() / "obs-studio" / "plugin_config" / "obs-websocket" / "config.json") ||
        tray->wait_prefix("Kestrune: One-time setup: close OBS", 1s))
        << "no pass changed the status while the menu was open\n"
        << tray->output();
    (void)screen(std::string(KESTRUNE_ARTIFACTS) + "/tray_menu_after_15s.png");
    // The longer status widened the open menu: it is still all on screen.
    for (const std::string& id : menu) {
        auto box = window_box(id);
        ASSERT_TRUE(box.contains("X") && box.contains("Y") && box.contains("WIDTH") &&
                    box.contains("HEIGHT"))
            << id;
        EXPECT_GE(box["X"], 0) << id;
        EXPECT_GE(box["Y"], 0) << id;
        EXPECT_LE(box["X"] + box["WIDTH"], width) << id;
        EXPECT_LE(box["Y"] + box["HEIGHT"], height) << id;
    }
    xdotool({"key", "Down", "Return"}); // Clip that
    EXPECT_TRUE(tray->wait_prefix("Kestrune: Start OBS or Meld Studio first", 30s))
        << tray->output();
    ASSERT_NO_FATAL_FAILURE(open_menu(*icon));
    xdotool({"key", "Up", "Return"}); // Quit
    EXPECT_EQ(tray->wait_exit(30s), 0) << tray->output();
}

// At login the tray host often starts after Kestrune: the icon comes with it.
TEST_F(TrayReal, IconAppearsWhenTheTrayHostStartsLater) {
    if (own_network().empty()) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    auto tray = isolated_tray();
    ASSERT_TRUE(tray->wait_prefix("Kestrune: No system tray on this desktop yet", 60s))
        << tray->output();
    EXPECT_FALSE(find_icon()) << "an icon without a tray";
    host_tray();
    const auto icon = wait_for_icon(std::string(KESTRUNE_ARTIFACTS) + "/tray_icon_late.png");
    ASSERT_TRUE(icon) << tray->output();
    ASSERT_NO_FATAL_FAILURE(open_menu(*icon));
    xdotool({"key", "Up", "Return"}); // Quit
    EXPECT_EQ(tray->wait_exit(30s), 0) << tray->output();
}

// An autostarted tray without an icon is ended from the command line.
TEST_F(TrayReal, QuitFromTheCommandLineEndsATrayWithoutAnIcon) {
    if (own_network().empty()) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    kestrune::TokenStore(config() / "Kestrune" / "device.json")
        .save(nlohmann::json{{"device_token", "t"}, {"device_id", "d"}, {"login", "me"}});
    // Both in one namespace: the tray, and once it has said how to quit it, `--quit`.
    const fs::path log = dir_ / "tray.log";
    std::vector<std::string> command = own_network();
    command.insert(command.end(),
                   {"sh", "-c",
                    "\"$1\" --background >\"$2\" 2>&1 & tray=$!\n"
                    "tries=0\n"
                    "until grep -q 'To quit Kestrune' \"$2\"; do\n"
                    "  tries=$((tries + 1)); [ $tries -ge 600 ] && break; sleep 0.1\n"
                    "done\n"
                    "\"$1\" --quit\n"
                    "wait $tray; echo \"tray ended with $?\"; cat \"$2\"\n",
                    "quit-test", KESTRUNE_BINARY, log.string()});
    Child run(command, {{"HOME", home().string()},
                        {"XDG_CONFIG_HOME", config().string()},
                        {"KESTRUNE_API", "http://127.0.0.1:9"},
                        {"KESTRUNE_NO_AUTOSTART", "1"},
                        {"DISPLAY", x_.display()},
                        {"DBUS_SESSION_BUS_ADDRESS", no_session_bus(home())}});
    EXPECT_EQ(run.wait_exit(60s), 0) << run.output();
    const auto lines = run.lines();
    const auto has = [&lines](const std::string& wanted) {
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    };
    EXPECT_TRUE(has("Kestrune: No system tray on this desktop yet: the icon appears when one "
                    "starts, and the hotkey makes clips meanwhile. To quit Kestrune, run "
                    "\"Kestrune --quit\"."))
        << run.output();
    EXPECT_TRUE(has("Kestrune is quitting")) << run.output();
    EXPECT_TRUE(has("tray ended with 0")) << run.output();
}

// Started where there is no display: one sentence and exit 1, not Qt's abort.
TEST_F(TrayReal, WithoutADisplayItSaysSoAndEnds) {
    if (own_network().empty()) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    // A display number nobody serves: a session that has ended.
    int unused = 50;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused))) {
        ++unused;
    }
    struct Row {
        const char* label;
        std::optional<std::string> display;
    };
    for (const Row& row :
         {Row{"no_display", std::nullopt}, Row{"display_gone", ":" + std::to_string(unused)}}) {
        SCOPED_TRACE(row.label);
        auto tray = kestrune("http://127.0.0.1:9", std::nullopt, true,
                             {{"DISPLAY", row.display},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              {"QT_QPA_PLATFORM", std::nullopt}});
        EXPECT_EQ(tray->wait_exit(30s), 1) << tray->output();
        EXPECT_EQ(tray->lines(),
                  std::vector<std::string>{"Kestrune Desktop needs a graphical session (no "
                                           "display found); the helper commands work without "
                                           "one."});
    }
}

// The global hotkey pressed on the tray's display makes a Short from a real
// OBS 29 (on a display of its own) through the engine.
TEST(TrayWithObs, GlobalHotkeyMakesAShortFromRealObs) {
    kestrune::testing::RefService service;
    kestrune::testing::ObsHarness obs;
    const int port = kestrune::testing::unused_port();
    // Switched on while OBS is closed, as the tray's first pass would (its
    // own running check would also see other programs' OBS on this machine).
    (void)kestrune::obsconfig::enable_websocket(obs.obs_dir(), std::nullopt, port);
    // A profile whose Replay Buffer is on from the start.
    const fs::path profile = obs.obs_dir() / "basic" / "profiles" / "Kestrune" / "basic.ini";
    const auto file = kestrune::obsconfig::read_text_file(profile);
    kestrune::obsconfig::write_text_file(
        profile,
        kestrune::obsconfig::ini_set_section(file.text, "SimpleOutput", {{"RecRB", "true"}}),
        file.bom);
    obs.start(port);

    // The tray shares OBS's home, so it finds OBS's configuration folder.
    const fs::path home = obs.obs_dir().parent_path().parent_path();
    const fs::path config = home / ".config";
    fs::create_directories(config / "Kestrune");
    std::ofstream(config / "Kestrune" / "desktop.json")
        << R"({"obs_port": 1, "meld_port": 2, "seconds": 30})";
    kestrune::TokenStore(config / "Kestrune" / "device.json").save(service.create_device());
    meldtest::Xvfb x;
    Child tray({KESTRUNE_BINARY, "--background"},
               {{"HOME", home.string()},
                {"XDG_CONFIG_HOME", config.string()},
                {"KESTRUNE_API", service.url()},
                {"KESTRUNE_NO_AUTOSTART", "1"},
                {"DISPLAY", x.display()},
                {"DBUS_SESSION_BUS_ADDRESS", no_session_bus(home)}});

    // The first pass of the status loop reads OBS's port and password.
    ASSERT_TRUE(tray.wait_prefix("Kestrune: Connected to OBS. Press Ctrl+Shift+C to clip the last "
                                 "30s.",
                                 60s))
        << tray.output() << obs.log();
    std::this_thread::sleep_for(4s); // something in the Replay Buffer
    x.press("ctrl+shift+c");
    // A few seconds were buffered, and the message says how many.
    EXPECT_TRUE(tray.wait_prefix("Kestrune: Clip saved (", 60s)) << tray.output();
    const auto ready = tray.wait_prefix("Kestrune: Your Short is ready: ", 180s);
    ASSERT_TRUE(ready) << tray.output();
    // The file's name, found in the clips folder.
    const std::string name = ready->substr(std::string("Kestrune: Your Short is ready: ").size());
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_TRUE(fs::exists(home / "Videos" / "Kestrune" / "formatted" / name)) << tray.output();
}

// The streamer generates a new password in OBS 29.0 (which keeps it in
// global.ini) while a config.json from an earlier set-up still holds the old
// one: the tray picks up the new password once OBS is back.
TEST(TrayWithObs, PasswordChangedInObsIsPickedUp) {
    kestrune::testing::ObsHarness obs;
    const int port = kestrune::testing::unused_port();
    (void)kestrune::obsconfig::enable_websocket(obs.obs_dir(), std::string("first-password"), port);
    const fs::path stale = obs.obs_dir() / "plugin_config" / "obs-websocket" / "config.json";
    fs::create_directories(stale.parent_path());
    std::ofstream(stale) << nlohmann::json{
        {"server_enabled", true},
        {"server_port", port},
        {"auth_required", true},
        {"server_password",
         "first-password"}}.dump(4);
    // A profile whose Replay Buffer is on from the start.
    const fs::path profile = obs.obs_dir() / "basic" / "profiles" / "Kestrune" / "basic.ini";
    const auto basic = kestrune::obsconfig::read_text_file(profile);
    kestrune::obsconfig::write_text_file(
        profile,
        kestrune::obsconfig::ini_set_section(basic.text, "SimpleOutput", {{"RecRB", "true"}}),
        basic.bom);
    obs.start(port);

    const fs::path home = obs.obs_dir().parent_path().parent_path();
    const fs::path config = home / ".config";
    fs::create_directories(config / "Kestrune");
    std::ofstream(config / "Kestrune" / "desktop.json") << R"({"obs_port": 1, "meld_port": 2})";
    kestrune::TokenStore(config / "Kestrune" / "device.json")
        .save(nlohmann::json{{"device_token", "t"}, {"device_id", "d"}, {"login", "me"}});
    meldtest::Xvfb x;
    Child tray({KESTRUNE_BINARY, "--background"},
               {{"HOME", home.string()},
                {"XDG_CONFIG_HOME", config.string()},
                {"KESTRUNE_API", "http://127.0.0.1:9"},
                {"KESTRUNE_NO_AUTOSTART", "1"},
                {"DISPLAY", x.display()},
                {"DBUS_SESSION_BUS_ADDRESS", no_session_bus(home)}});
    ASSERT_TRUE(tray.wait_prefix("Kestrune: Connected to OBS.", 60s)) << tray.output() << obs.log();

    obs.stop();
    ASSERT_TRUE(tray.wait_prefix("Kestrune: OBS closed: clips wait until it is back.", 60s))
        << tray.output();
    // What OBS's own "Generate Password" leaves in its file.
    const fs::path global_ini = obs.obs_dir() / "global.ini";
    const auto file = kestrune::obsconfig::read_text_file(global_ini);
    kestrune::obsconfig::write_text_file(
        global_ini,
        kestrune::obsconfig::ini_set_section(file.text, "OBSWebSocket",
                                             {{"ServerPassword", "second-password"}}),
        file.bom);
    const std::size_t seen = tray.lines().size();
    obs.start(port);
    EXPECT_TRUE(tray.wait_line(
        [](const std::string& line) { return line.rfind("Kestrune: Connected to OBS.", 0) == 0; },
        90s, seen))
        << tray.output() << obs.log();
    const auto settings =
        nlohmann::json::parse(kestrune::testing::read_text(config / "Kestrune" / "desktop.json"));
    EXPECT_EQ(settings["obs_password"], "second-password");
}

} // namespace
