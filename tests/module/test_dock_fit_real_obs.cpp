// The dock in a real OBS Studio 29 under Xvfb, floating at its default width
// (289 px) and at its narrowest (260 px), walked through each state that
// changes a text: unlinked, an update offered and its download failing,
// linking with a code, linked, each section open, the hotkey capture. In
// each, the module's own geometry report (the "GetDockLayout" vendor request)
// must show every visible control inside the dock and as wide as its text,
// with nothing to scroll sideways to; a screenshot of each goes to the
// tests' artifacts.
#include "dock_fit_check.hpp"
#include "files.hpp"
#include "module_in_obs.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DockShape;
using testing::eventually;
using testing::WidgetBox;

constexpr int defaultWidth = 289;
constexpr int narrowestWidth = 260;
// Short enough that an open section brings the vertical scroll bar.
constexpr int dockHeight = 560;

testing::ModuleInObsOptions options() {
    testing::ModuleInObsOptions chosen;
    // A newer version whose download the helper refuses (plain http).
    chosen.serviceArgs = {"--latest-version", "9.9.9", "--installer-url",
                          "http://127.0.0.1:9/Kestrune-9.9.9-setup.exe"};
    return chosen;
}

class DockFitInObs : public ::testing::Test {
  protected:
    void SetUp() override {
        // The dock offers a download only where it can run the installer.
        ::setenv("KESTRUNE_UPDATE_RUNNER", "/bin/true", 1);
        obs.install();
        // The install names its version, for the dock's check after an update.
        const nlohmann::json manifest = nlohmann::json::parse(
            testing::read_text(obs.pluginFolder() / "data" / "manifest.json"), nullptr, false);
        EXPECT_EQ(manifest.value("version", std::string()), KESTRUNE_PRODUCT_VERSION)
            << manifest.dump();
        obs.start();
        window = obs.dockWindow();
        ASSERT_FALSE(window.empty()) << obs.diagnostics();
        ASSERT_EQ(obs.onDisplay({"xdotool", "windowmove", "--sync", window, "0", "0"}).exit_code,
                  0);
        resize(defaultWidth);
    }
    void TearDown() override {
        ::unsetenv("KESTRUNE_UPDATE_RUNNER");
        if (HasFailure()) {
            screenshot("failed");
            std::cout << obs.diagnostics() << std::endl;
        }
    }

    void resize(int width) {
        ASSERT_EQ(obs.onDisplay({"xdotool", "windowsize", "--sync", window, std::to_string(width),
                                 std::to_string(dockHeight)})
                      .exit_code,
                  0);
        std::this_thread::sleep_for(600ms);
    }

    void screenshot(const std::string& name) const {
        const fs::path shot = fs::path(KESTRUNE_ARTIFACT_DIR) / "dock_fit" / (name + ".png");
        fs::create_directories(shot.parent_path());
        (void)obs.onDisplay({"import", "-window", window, shot.string()});
        std::cout << "screenshot: " << shot.string() << std::endl;
    }

    // The dock as the module reports it; an empty shape when it does not answer.
    DockShape shape() const {
        const nlohmann::json reply = obs.vendorRequest(*obs.connect(), "GetDockLayout");
        DockShape read;
        if (!reply.value("ok", false)) {
            ADD_FAILURE() << "GetDockLayout: " << reply.dump();
            return read;
        }
        const nlohmann::json layout =
            nlohmann::json::parse(reply.value("layout", std::string()), nullptr, false);
        if (!layout.is_object()) {
            ADD_FAILURE() << "GetDockLayout's layout is no object: " << reply.dump();
            return read;
        }
        read.width = layout.value("width", 0);
        read.screenX = layout.value("screen_x", 0);
        read.screenY = layout.value("screen_y", 0);
        const nlohmann::json viewport = layout.value("viewport", nlohmann::json::object());
        read.viewportX = viewport.value("x", 0);
        read.viewportWidth = viewport.value("width", 0);
        read.horizontalRange = layout.value("horizontal_range", 0);
        for (const nlohmann::json& widget : layout.value("widgets", nlohmann::json::array())) {
            read.widgets.push_back(
                WidgetBox{widget.value("name", std::string()), widget.value("class", std::string()),
                          widget.value("text", std::string()), widget.value("x", 0),
                          widget.value("y", 0), widget.value("width", 0), widget.value("height", 0),
                          widget.value("needs", 0), widget.value("scrolled", false)});
        }
        return read;
    }

    static const WidgetBox* find(const DockShape& shape, const std::string& name) {
        for (const WidgetBox& widget : shape.widgets) {
            if (widget.name == name) {
                return &widget;
            }
        }
        return nullptr;
    }

    bool shows(const std::string& name) const { return find(shape(), name) != nullptr; }
    std::string textOf(const std::string& name) const {
        const DockShape now = shape();
        const WidgetBox* widget = find(now, name);
        return widget != nullptr ? widget->text : std::string();
    }

    // A click in the middle of the named control, as a user makes it.
    void click(const std::string& name) {
        const DockShape now = shape();
        const WidgetBox* widget = find(now, name);
        ASSERT_NE(widget, nullptr) << name << " does not show";
        const int x = now.screenX + widget->x + widget->width / 2;
        const int y = now.screenY + widget->y + widget->height / 2;
        const testing::CommandResult clicked = obs.onDisplay(
            {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
        ASSERT_EQ(clicked.exit_code, 0) << clicked.output;
        std::this_thread::sleep_for(400ms);
    }

    // The state fits at both widths; the dock is left at its default width.
    void checkFit(const std::string& state) {
        for (const int width : {defaultWidth, narrowestWidth}) {
            SCOPED_TRACE(state + " at " + std::to_string(width) + " px");
            resize(width);
            const DockShape now = shape();
            EXPECT_GT(now.widgets.size(), 5U);
            EXPECT_LE(now.width, width);
            EXPECT_GE(now.width, narrowestWidth - 10);
            for (const std::string& problem : testing::fitProblems(now)) {
                ADD_FAILURE() << problem;
            }
            screenshot(state + "_" + std::to_string(width));
        }
        resize(defaultWidth);
    }

    testing::ModuleInObs obs{options()};
    std::string window;
};

TEST_F(DockFitInObs, EveryStateFitsTheDefaultAndTheNarrowestWidth) {
    ASSERT_TRUE(obs.waitForModuleLine(
        "status: Not connected. Click Connect account (one click in your browser)."));
    checkFit("unlinked");

    // The check runs a few seconds after OBS starts.
    ASSERT_TRUE(eventually([&] { return shows("updateBtn"); }, 60s));
    checkFit("update_offered");
    click("updateBtn");
    ASSERT_TRUE(obs.waitForModuleLine("status (error): Update", 60s, true));
    checkFit("update_failed");

    click("connectBtn");
    ASSERT_TRUE(obs.waitForModuleLine("status: Finish in your browser (code ", 30s, true));
    checkFit("linking_with_a_code");
    const nlohmann::json codes = obs.service().admin("GET", "/admin/codes")["codes"];
    ASSERT_TRUE(codes.is_array() && !codes.empty()) << codes.dump();
    obs.service().admin("POST", "/admin/approve",
                        {{"user_code", codes.back().value("user_code", "")}});
    ASSERT_TRUE(
        eventually([&] { return textOf("accountLabel").rfind("Connected as @", 0) == 0; }, 60s));
    checkFit("linked");

    // One section at a time, so the next title is still in view to click.
    for (const std::string section :
         {"styleSection", "hotkeySection", "chatBox", "recentSection", "liveSection"}) {
        click(section + "Toggle");
        ASSERT_TRUE(eventually([&] { return shows(section); }, 10s)) << section;
        checkFit(section + "_open");
        if (section == "hotkeySection") {
            click("setHotkeyBtn");
            ASSERT_TRUE(eventually(
                [&] { return textOf("setHotkeyBtn") == "Press keys… (Esc cancels)"; }, 10s));
            checkFit("hotkey_capture");
            (void)obs.onDisplay({"xdotool", "key", "Escape"});
            ASSERT_TRUE(eventually(
                [&] { return textOf("setHotkeyBtn") != "Press keys… (Esc cancels)"; }, 10s));
        }
        click(section + "Toggle");
        ASSERT_TRUE(eventually([&] { return !shows(section); }, 10s)) << section;
    }
}

} // namespace
} // namespace kestrune
