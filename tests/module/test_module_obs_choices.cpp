// The dock's clip choices and caption preview in a real OBS Studio 29 under
// Xvfb, with the real helper and the reference service: the preview appears
// in the dock, and a choice made with the keyboard in one OBS run is the
// selection of the next, with the hotkey keys of settings.json untouched.
#include "files.hpp"
#include "module_in_obs.hpp"

#include <QColor>
#include <QImage>
#include <QSet>
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;

// Where the caption preview sits in a screenshot of the dock: the longest
// band of rows with saturated colours of at least two hues (the dock's theme
// has none; the clip button's gradient is a short band at the top).
struct Region {
    int top = 0;
    int height = 0;
    int left = 0;
    int width = 0;
    int colours = 0;
};

int hueBucket(const QColor& colour) {
    if (colour.hsvSaturation() < 140 || colour.value() < 90 || colour.hsvHue() < 0) {
        return -1;
    }
    return colour.hsvHue() / 60;
}

Region previewRegion(const QImage& shot) {
    Region best;
    int runStart = -1;
    const auto rowIsColourful = [&shot](int y) {
        int buckets[6] = {};
        for (int x = 0; x < shot.width(); ++x) {
            const int bucket = hueBucket(shot.pixelColor(x, y));
            if (bucket >= 0) {
                ++buckets[bucket];
            }
        }
        return std::count_if(std::begin(buckets), std::end(buckets),
                             [](int pixels) { return pixels >= 3; }) >= 2;
    };
    for (int y = 0; y <= shot.height(); ++y) {
        const bool colourful = y < shot.height() && rowIsColourful(y);
        if (colourful && runStart < 0) {
            runStart = y;
        } else if (!colourful && runStart >= 0) {
            if (y - runStart > best.height) {
                best.top = runStart;
                best.height = y - runStart;
            }
            runStart = -1;
        }
    }
    if (best.height == 0) {
        return best;
    }
    int left = shot.width();
    int right = -1;
    QSet<QRgb> colours;
    for (int y = best.top; y < best.top + best.height; ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            if (hueBucket(shot.pixelColor(x, y)) >= 0) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    for (int y = best.top; y < best.top + best.height; ++y) {
        for (int x = left; x <= right; ++x) {
            colours.insert(shot.pixel(x, y));
        }
    }
    best.left = left;
    best.width = right - left + 1;
    best.colours = int(colours.size());
    return best;
}

class ChoicesInObs : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            std::cout << obs.diagnostics() << std::endl;
        }
    }

    fs::path settingsFile() const { return obs.obsDir() / "plugin_config/kestrune/settings.json"; }

    // The stored file as an object; empty while it is missing or unreadable.
    nlohmann::json settings() const {
        const nlohmann::json stored =
            nlohmann::json::parse(read_text(settingsFile()), nullptr, false);
        return stored.is_object() ? stored : nlohmann::json::object();
    }

    // The dock's floating window, tall enough for the whole section.
    std::string dockWindow() const {
        const std::string window = obs.dockWindow();
        EXPECT_FALSE(window.empty());
        EXPECT_EQ(obs.onDisplay({"xdotool", "windowmove", window, "0", "0"}).exit_code, 0);
        EXPECT_EQ(
            obs.onDisplay({"xdotool", "windowsize", "--sync", window, "320", "760"}).exit_code, 0);
        return window;
    }

    // Keys as a user types them into the dock. From a window without focus,
    // Tab goes to "Connect account" ("Clip that" waits, disabled, for a linked
    // account), the clip length and the "Layout && captions" toggle, then
    // into its open section.
    void type(const std::string& window, const std::vector<std::string>& keys) const {
        // Qt takes keys only into the window that has the input focus.
        EXPECT_EQ(obs.onDisplay({"xdotool", "windowfocus", "--sync", window}).exit_code, 0);
        std::vector<std::string> args{"xdotool", "key", "--delay", "250", "--window", window};
        args.insert(args.end(), keys.begin(), keys.end());
        const testing::CommandResult typed = obs.onDisplay(args);
        EXPECT_EQ(typed.exit_code, 0) << typed.output;
    }

    int helperRuns(const std::string& line) const {
        const std::string log = read_text(obs.helperLog());
        int runs = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++runs;
        }
        return runs;
    }

    testing::ModuleInObs obs;
};

TEST_F(ChoicesInObs, ThePreviewShowsAndAChoiceOutlivesARestart) {
    const nlohmann::json hotkey = nlohmann::json::parse(
        R"([{"shift": true, "control": true, "alt": false, "command": false, "key": "OBS_KEY_F10"}])");
    fs::create_directories(settingsFile().parent_path());
    std::ofstream(settingsFile()) << nlohmann::json{{"hotkey", hotkey}, {"hotkey_offered", true}};
    obs.install();
    obs.start();

    // The clip length one down (90 s); open the section; the layout one down.
    const std::string dock = dockWindow();
    type(dock, {"Tab", "Tab", "Down", "Tab", "space", "Tab", "Down"});
    ASSERT_TRUE(eventually([&] { return settings().value("layout", "") == "vtuber"; }))
        << read_text(settingsFile());
    nlohmann::json expected = nlohmann::json::parse(R"({"seconds": 90, "layout": "vtuber",
        "style": "onyx", "font": "bebas", "caption_position": "auto", "hotkey_offered": true})");
    expected["hotkey"] = hotkey;
    EXPECT_EQ(settings(), expected);

    // The choice asks for its preview; the image shows in the dock.
    const std::string chosen =
        " run --preview --layout vtuber --style onyx --font bebas --caption-position auto\n";
    ASSERT_TRUE(eventually([&] { return helperRuns(chosen) == 1; })) << read_text(obs.helperLog());
    const fs::path shot = fs::path(KESTRUNE_ARTIFACT_DIR) / "dock-caption-preview.png";
    fs::create_directories(shot.parent_path());
    Region region;
    const bool shown = eventually([&] {
        fs::remove(shot);
        if (obs.onDisplay({"import", "-window", dock, shot.string()}).exit_code != 0) {
            return false;
        }
        region = previewRegion(QImage(QString::fromStdString(shot.string())));
        return region.height >= 270;
    });
    std::cout << "screenshot: " << shot.string() << " (preview " << region.width << "x"
              << region.height << " at " << region.left << "," << region.top << ", "
              << region.colours << " colours)" << std::endl;
    ASSERT_TRUE(shown) << "no preview in the dock; best band " << region.height << " rows";
    // The service draws 270 by 480; the dock shows it within 160 by 284.
    EXPECT_NEAR(region.height, 284, 3);
    EXPECT_NEAR(region.width, 159, 4);
    EXPECT_GT(region.colours, 200) << "the preview's region is nearly blank";

    obs.stop();
    obs.start();
    // The next OBS asks for the preview of the stored choices...
    EXPECT_TRUE(eventually([&] { return helperRuns(chosen) == 2; })) << read_text(obs.helperLog());
    // ...and shows them: one up from the restored 90 s is 60 s (from 60 it would be 30).
    type(dockWindow(), {"Tab", "Tab", "Up"});
    ASSERT_TRUE(eventually([&] { return settings().value("seconds", 0) == 60; }))
        << read_text(settingsFile());
    EXPECT_EQ(settings().value("layout", ""), "vtuber");
    EXPECT_EQ(settings()["hotkey"], hotkey);
    EXPECT_EQ(settings()["hotkey_offered"], true);
}

} // namespace
} // namespace kestrune
