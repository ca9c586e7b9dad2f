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
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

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

    // `bus`: the session bus the tray sees; none by default.
    std::unique_ptr<Child> kestrune(const std::string& api,
                                    std::optional<std::string> bus = std::nullopt) const {
        if (!bus) {
            bus = no_session_bus(home());
        }
        const char* path = std::getenv("PATH");
        return std::make_unique<Child>(
            std::vector<std::string>{KESTRUNE_BINARY},
            Child::Env{{"HOME", home().string()},
                       {"XDG_CONFIG_HOME", config().string()},
                       {"KESTRUNE_API", api},
                       {"KESTRUNE_NO_AUTOSTART", "1"},
                       {"DISPLAY", x_.display()},
                       {"DBUS_SESSION_BUS_ADDRESS", std::move(bus)},
                       {"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")}});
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

    // Right-clicks the icon and waits until a window that was not there
    // before (its menu) is up, so the keys that follow reach the menu however
    // slowly it opens.
    void open_menu(const Point& icon) const {
        const std::set<std::string> before = visible_windows();
        const auto opened = [&] {
            const std::set<std::string> now = visible_windows();
            return std::any_of(now.begin(), now.end(),
                               [&](const std::string& id) { return !before.contains(id); });
        };
        xdotool({"mousemove", std::to_string(icon.x), std::to_string(icon.y), "click", "3"});
        bool up = opened();
        for (int i = 0; i < 150 && !up; ++i) {
            std::this_thread::sleep_for(200ms);
            up = opened();
        }
        ASSERT_TRUE(up) << "the tray menu did not open";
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
    EXPECT_TRUE(tray.wait_prefix("Kestrune: Clip saved (30s). Making your Short", 60s))
        << tray.output();
    const auto ready = tray.wait_prefix("Kestrune: Your Short is ready: ", 180s);
    ASSERT_TRUE(ready) << tray.output();
    const fs::path short_file =
        ready->substr(std::string("Kestrune: Your Short is ready: ").size());
    EXPECT_EQ(short_file.parent_path().filename(), "formatted");
    EXPECT_TRUE(fs::exists(short_file));
}

} // namespace
