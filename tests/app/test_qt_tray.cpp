// The tray's Qt menu on Qt's offscreen platform: built once, then changed in
// place and only where the model changed, never cleared while it is open,
// and the clip lengths drawn as one exclusive radio group.
#include "app/qt/qt_tray.hpp"

#include <QActionGroup>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <map>

namespace kestrune::app {
namespace {

// The menu the real application shows, reduced to what these cases change.
class ModelHost final : public TrayHost {
  public:
    std::string status = "Starting";
    bool linked = false;
    int seconds = 60;
    bool extra_item = false; // a change of shape
    std::vector<std::string> activated;

    std::vector<MenuItem> menu() const override {
        std::vector<MenuItem> items;
        items.push_back(item("clip", "Clip that  (Ctrl+Shift+C)"));
        items.back().is_default = true;
        items.push_back(item("", status));
        items.back().enabled = false;
        items.push_back(item("sign_in", linked ? "Signed in" : "Sign in\u2026"));
        items.back().enabled = !linked;
        MenuItem separator;
        separator.separator = true;
        items.push_back(separator);
        MenuItem settings = item("", "Settings");
        MenuItem lengths = item("", "Clip length");
        lengths.exclusive = true;
        for (const int length : {30, 60, 90, 120}) {
            MenuItem choice =
                item("seconds:" + std::to_string(length), std::to_string(length) + " s");
            choice.checkable = true;
            choice.checked = length == seconds;
            lengths.children.push_back(choice);
        }
        settings.children.push_back(lengths);
        items.push_back(settings);
        if (extra_item) {
            items.push_back(item("extra", "Extra"));
        }
        items.push_back(item("quit", "Quit"));
        return items;
    }
    void activate(const std::string& id) override { activated.push_back(id); }
    void attach(TrayView*) override {}
    void up(bool) override {}
    void toast(const std::string&) override {}

  private:
    static MenuItem item(std::string id, std::string text) {
        MenuItem entry;
        entry.id = std::move(id);
        entry.text = std::move(text);
        return entry;
    }
};

// Every action of the menu and its submenus, depth first.
void collect(const QMenu& menu, std::vector<QAction*>& out) {
    for (QAction* action : menu.actions()) {
        out.push_back(action);
        if (action->menu() != nullptr) {
            collect(*action->menu(), out);
        }
    }
}

std::vector<QAction*> all_actions(const QMenu& menu) {
    std::vector<QAction*> out;
    collect(menu, out);
    return out;
}

QAction* by_text(const QMenu& menu, const QString& text) {
    for (QAction* action : all_actions(menu)) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

// Runs the Qt events the tray queued for itself (its updates are queued calls).
void settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

template <typename Check> bool wait_until(Check done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return done();
}

class QtTrayMenu : public ::testing::Test {
  protected:
    ModelHost host;
    QtTray tray{host, QIcon()};
};

TEST_F(QtTrayMenu, TextsAndStatesChangeInPlaceOnTheSameActions) {
    const std::vector<QAction*> before = all_actions(tray.menu());
    ASSERT_EQ(before.size(), 11U); // 6 top-level, Clip length in Settings, its 4 lengths
    host.status = "waiting for OBS or Meld Studio";
    host.linked = true;
    host.seconds = 90;
    tray.menu_changed();
    settle();
    EXPECT_EQ(all_actions(tray.menu()), before);
    EXPECT_NE(by_text(tray.menu(), "waiting for OBS or Meld Studio"), nullptr);
    QAction* signed_in = by_text(tray.menu(), "Signed in");
    ASSERT_NE(signed_in, nullptr);
    EXPECT_FALSE(signed_in->isEnabled());
    EXPECT_TRUE(by_text(tray.menu(), "90 s")->isChecked());
    EXPECT_FALSE(by_text(tray.menu(), "60 s")->isChecked());
}

// Each property set redraws an open menu: a pass that changes nothing sets nothing.
TEST_F(QtTrayMenu, AnUnchangedModelTouchesNoAction) {
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (QAction* action : all_actions(tray.menu())) {
        spies.push_back(std::make_unique<QSignalSpy>(action, &QAction::changed));
    }
    for (int pass = 0; pass < 3; ++pass) {
        tray.menu_changed();
        settle();
    }
    for (const auto& spy : spies) {
        EXPECT_EQ(spy->count(), 0);
    }
    host.status = "connected to OBS";
    tray.menu_changed();
    settle();
    int changed = 0;
    for (const auto& spy : spies) {
        changed += static_cast<int>(spy->count());
    }
    EXPECT_EQ(changed, 1) << "only the status line";
}

// The status loop's passes while the user reads the menu: it stays open, on
// the same actions, even when the model's shape changes (built anew once closed).
TEST_F(QtTrayMenu, AnOpenMenuIsNeverCleared) {
    tray.menu().popup(QPoint(20, 20));
    ASSERT_TRUE(wait_until([&] { return tray.menu().isVisible(); }));
    const std::vector<QAction*> before = all_actions(tray.menu());
    for (int pass = 0; pass < 5; ++pass) {
        host.status = "pass " + std::to_string(pass);
        host.extra_item = pass >= 3;
        tray.menu_changed();
        settle();
        EXPECT_TRUE(tray.menu().isVisible()) << "pass " << pass;
        EXPECT_EQ(all_actions(tray.menu()), before) << "pass " << pass;
    }
    EXPECT_NE(by_text(tray.menu(), "pass 4"), nullptr) << "texts still follow while open";
    EXPECT_EQ(by_text(tray.menu(), "Extra"), nullptr) << "an entry renamed for the new shape";
    tray.menu().hide();
    ASSERT_TRUE(wait_until([&] { return all_actions(tray.menu()).size() == before.size() + 1; }));
    EXPECT_NE(by_text(tray.menu(), "Extra"), nullptr);
    EXPECT_NE(by_text(tray.menu(), "Quit"), nullptr);
}

TEST_F(QtTrayMenu, ClipLengthsAreOneExclusiveRadioGroup) {
    QActionGroup* group = nullptr;
    for (const char* text : {"30 s", "60 s", "90 s", "120 s"}) {
        QAction* action = by_text(tray.menu(), text);
        ASSERT_NE(action, nullptr) << text;
        ASSERT_NE(action->actionGroup(), nullptr) << text;
        if (group == nullptr) {
            group = action->actionGroup();
        }
        EXPECT_EQ(action->actionGroup(), group) << text;
    }
    EXPECT_TRUE(group->isExclusive());
    EXPECT_EQ(group->checkedAction(), by_text(tray.menu(), "60 s"));
    // A choice reaches the host by its id.
    by_text(tray.menu(), "120 s")->trigger();
    settle();
    EXPECT_EQ(host.activated, std::vector<std::string>{"seconds:120"});
    EXPECT_EQ(by_text(tray.menu(), "Quit")->actionGroup(), nullptr);
}

} // namespace
} // namespace kestrune::app

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
