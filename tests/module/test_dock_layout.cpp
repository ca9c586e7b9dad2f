// The dock's widget tree, meta-object, sections and timers as built, against
// a stand-in for OBS.
#include "dock/kestrune_dock.hpp"
#include "stand_in_host.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>

namespace {

using kestrune::testing::StandInHost;

class DockLayout : public ::testing::Test {
  protected:
    void SetUp() override {
        // Nothing here may reach a real helper.
        qputenv("KESTRUNE_HELPER", "/nonexistent/kestrune-helper");
        // Built after the variable is set, so the path already holds for anything the constructor
        // looks up.
        dock = std::make_unique<KestruneDock>(host);
    }

    // Searches all descendants and gives null when no object has both this name and this type.
    // Several tests use the result unchecked, so renaming a widget can crash them instead of
    // failing an expectation.
    template <typename T> T* child(const char* name) const {
        return dock->findChild<T*>(QString::fromUtf8(name));
    }

    // Matches the whole text exactly and returns the first hit, or null. A changed sentence in the
    // dock therefore looks like a missing label.
    QLabel* labelWithText(const QString& text) const {
        for (QLabel* label : dock->findChildren<QLabel*>()) {
            if (label->text() == text) {
                return label;
            }
        }
        return nullptr;
    }

    // Declared before the dock, which is built on it: members are destroyed in reverse order, so
    // the host outlives the dock.
    StandInHost host;
    std::unique_ptr<KestruneDock> dock;
};

TEST_F(DockLayout, NamedWidgetsHaveTheirClassAndText) {
    // A null text skips the comparison, while "" demands an empty one, as for updateBtn and
    // preview. A doubled "&&" is Qt's escape for one visible ampersand; a single one would mark a
    // shortcut key.
    const struct {
        const char* name;
        const char* className;
        const char* text; // null: no text to compare
    } rows[] = {
        {"clipBtn", "QPushButton", "Clip that"},
        {"status", "QLabel", "Starting…"},
        {"updateBtn", "QPushButton", ""},
        {"dockScroll", "QScrollArea", nullptr},
        {"dockContent", "QWidget", nullptr},
        {"seconds", "QComboBox", nullptr},
        {"layout", "QComboBox", nullptr},
        {"style", "QComboBox", nullptr},
        {"font", "QComboBox", nullptr},
        {"pos", "QComboBox", nullptr},
        {"preview", "QLabel", ""},
        {"hotkeyLabel", "QLabel", "Hotkey: not set"},
        {"streamDeck", "QLabel",
         "Stream Deck / Touch Portal / Streamer.bot: send the obs-websocket vendor request "
         "<b>Kestrune</b> → <b>ClipThat</b>."},
        {"saveChatBtn", "QPushButton", "Save chat settings"},
        {"styleSectionToggle", "QToolButton", "Layout && captions"},
        {"hotkeySectionToggle", "QToolButton", "Hotkey && Stream Deck"},
        {"chatBoxToggle", "QToolButton", "Twitch chat command (mods + you)"},
        {"recentSectionToggle", "QToolButton", "Recent clips && output folder"},
    };
    EXPECT_EQ(dock->objectName(), "KestruneDock");
    EXPECT_STREQ(dock->metaObject()->className(), "KestruneDock");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QObject* widget = child<QWidget>(row.name);
        ASSERT_NE(widget, nullptr);
        // className gives the most derived class that has its own meta-object, so a QWidget
        // subclass with Q_OBJECT would fail the "QWidget" row even though child found it.
        EXPECT_STREQ(widget->metaObject()->className(), row.className);
        if (row.text == nullptr) {
            continue;
        }
        // Read as a property by name, so labels, push buttons and tool buttons go through the same
        // line without a cast.
        const QString text = widget->property("text").toString();
        EXPECT_EQ(text, QString::fromUtf8(row.text));
    }
}

TEST_F(DockLayout, UnnamedWidgetsAreThere) {
    for (const char* text : {"Clip that", "Connect account", "Use Ctrl+Shift+C", "Set hotkey",
                             "Open output folder", "Save chat settings"}) {
        // Looks through every push button, because this test asks whether a text is present and
        // not which object name carries it.
        bool found = false;
        for (QPushButton* button : dock->findChildren<QPushButton*>()) {
            found = found || button->text() == QString::fromUtf8(text);
        }
        EXPECT_TRUE(found) << text;
    }
    QLabel* account = labelWithText(QStringLiteral("Not connected"));
    ASSERT_NE(account, nullptr);
    EXPECT_TRUE(account->wordWrap());
    QLabel* chat =
        labelWithText(QStringLiteral("Off. Connect your Twitch-linked account to use it."));
    ASSERT_NE(chat, nullptr);
    // This label must be rich text for a link in it to work, unlike the account label, which the
    // next test requires to be plain.
    EXPECT_EQ(chat->textFormat(), Qt::RichText);
    EXPECT_TRUE(chat->openExternalLinks());
}

TEST_F(DockLayout, ServiceTextIsNeverReadAsMarkup) {
    auto* status = child<QLabel>("status");
    // QLabel's default format guesses from the content and would render a sentence that looks like
    // HTML, so plain text has to be set explicitly.
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    EXPECT_EQ(labelWithText(QStringLiteral("Not connected"))->textFormat(), Qt::PlainText);
    // Markup in a service sentence stays visible as written.
    dock->setStatus(QStringLiteral("<b>bold</b> & <i>gone</i>"), false);
    EXPECT_EQ(status->text(), "<b>bold</b> & <i>gone</i>");
    // text() returns the raw string in either format, so it is this check that shows the tags are
    // not interpreted.
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
}

TEST_F(DockLayout, StyleSheetsAndSizing) {
    // Style sheets are compared as whole strings, so even a change of spacing or property order in
    // the dock has to be repeated here.
    EXPECT_EQ(child<QPushButton>("clipBtn")->styleSheet(),
              "QPushButton{font-size:16px;font-weight:700;color:#05060a;border:0;border-radius:7px;"
              "background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #00f0ff,stop:1 #ff2bd6);}"
              "QPushButton:disabled{background:#333;color:#888}");
    EXPECT_EQ(child<QPushButton>("clipBtn")->minimumHeight(), 38);
    EXPECT_EQ(child<QLabel>("status")->styleSheet(), "color:#8a90a6");
    EXPECT_TRUE(child<QLabel>("status")->wordWrap());
    EXPECT_EQ(child<QLabel>("streamDeck")->styleSheet(), "color:#8a90a6");

    auto* update = child<QPushButton>("updateBtn");
    // isHidden tells whether the widget itself is hidden. isVisible would be false for every child
    // here, since the dock is not shown.
    EXPECT_TRUE(update->isHidden());
    // A long release text wraps instead of widening the dock.
    EXPECT_TRUE(update->hasHeightForWidth());
    const QString normal =
        "QPushButton{background:#1d2a14;color:#b8ff6a;border:1px solid #4f7a2a;border-radius:6px;"
        "padding:4px;text-align:left}QPushButton:disabled{color:#b8ff6a}";
    EXPECT_EQ(update->styleSheet(), normal);
    // Switches to the red style and back; the second comparison with the same string shows that
    // nothing of the red one remains.
    dock->setUpdateButtonStyle(true);
    EXPECT_EQ(update->styleSheet(),
              "QPushButton{background:#2a1418;color:#ff8a9a;border:1px solid #7a2a3a;"
              "border-radius:6px;padding:4px;text-align:left}");
    dock->setUpdateButtonStyle(false);
    EXPECT_EQ(update->styleSheet(), normal);

    auto* scroll = child<QScrollArea>("dockScroll");
    // Turning the bar off only hides it. With widgetResizable the content follows the viewport's
    // width, down to the content's own minimum.
    EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_TRUE(scroll->widgetResizable());
    EXPECT_EQ(scroll->minimumHeight(), 60);
    EXPECT_EQ(scroll->widget(), child<QWidget>("dockContent"));
    EXPECT_EQ(dock->minimumHeight(), 200);
    EXPECT_TRUE(child<QLabel>("preview")->isHidden());
}

TEST_F(DockLayout, StatusColourFollowsTheErrorFlag) {
    // The error comes, goes and comes back, which shows that the colour depends on the latest call
    // alone and not on an earlier error.
    const struct {
        const char* text;
        bool error;
        const char* sheet;
    } steps[] = {{"It broke.", true, "color:#ff6b81"},
                 {"Fine again.", false, "color:#8a90a6"},
                 {"Broke twice.", true, "color:#ff6b81"}};
    auto* status = child<QLabel>("status");
    for (const auto& step : steps) {
        dock->setStatus(QString::fromUtf8(step.text), step.error);
        EXPECT_EQ(status->text(), step.text);
        EXPECT_EQ(status->styleSheet(), step.sheet) << step.text;
    }
}

TEST_F(DockLayout, SectionsStartClosedAndToggleOnTheirOwn) {
    const char* const sections[] = {"styleSection", "hotkeySection", "chatBox", "recentSection"};
    // Relies on the naming rule that a section's toggle is called after it with "Toggle" added, so
    // "chatBox" goes with "chatBoxToggle". The temporary string lives until child has returned.
    const auto toggleOf = [this](const char* section) {
        return child<QToolButton>((std::string(section) + "Toggle").c_str());
    };
    for (const char* section : sections) {
        SCOPED_TRACE(section);
        QToolButton* toggle = toggleOf(section);
        ASSERT_NE(toggle, nullptr);
        EXPECT_TRUE(toggle->isCheckable());
        EXPECT_FALSE(toggle->isChecked());
        EXPECT_EQ(toggle->arrowType(), Qt::RightArrow);
        EXPECT_EQ(toggle->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        EXPECT_TRUE(toggle->autoRaise());
        EXPECT_TRUE(child<QWidget>(section)->isHidden());
    }
    // Opens each section alone and checks all four each time, 16 pairs in total, so a toggle wired
    // to the wrong section is caught.
    for (const char* opened : sections) {
        SCOPED_TRACE(opened);
        toggleOf(opened)->setChecked(true);
        for (const char* section : sections) {
            const bool open = section == opened;
            EXPECT_EQ(toggleOf(section)->arrowType(), open ? Qt::DownArrow : Qt::RightArrow)
                << section;
            EXPECT_EQ(child<QWidget>(section)->isHidden(), !open) << section;
        }
        // Closing it again restores the all-closed state that the next round expects.
        toggleOf(opened)->setChecked(false);
        EXPECT_EQ(toggleOf(opened)->arrowType(), Qt::RightArrow);
        EXPECT_TRUE(child<QWidget>(opened)->isHidden());
    }
    // Any number may be open at once.
    toggleOf("styleSection")->setChecked(true);
    toggleOf("recentSection")->setChecked(true);
    EXPECT_FALSE(child<QWidget>("styleSection")->isHidden());
    EXPECT_FALSE(child<QWidget>("recentSection")->isHidden());
    // The open style section shows its four choice rows, not the empty preview.
    for (const char* box : {"layout", "style", "font", "pos"}) {
        // isVisibleTo asks whether the widget would show if the dock did, so it takes the
        // enclosing section into account while the dock itself stays unshown.
        EXPECT_TRUE(child<QWidget>(box)->isVisibleTo(dock.get())) << box;
    }
    EXPECT_FALSE(child<QWidget>("preview")->isVisibleTo(dock.get()));
}

TEST_F(DockLayout, MetaObjectListsTheSignalAndSlotsInOrder) {
    // Qt's moc lists signals before slots, and slots in the order of their declaration. Adding,
    // moving or re-signing one in the dock's class means changing this table as well; a default
    // argument would add an entry of its own.
    const struct {
        QMetaMethod::MethodType type;
        QMetaMethod::Access access;
        const char* signature;
    } expected[] = {
        {QMetaMethod::Signal, QMetaMethod::Public, "updateStateChanged(QString,QString)"},
        {QMetaMethod::Slot, QMetaMethod::Public, "clipThat()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "refreshStatus()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "refreshRecent()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "updateClipButton()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "checkUpdate()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "installUpdate()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "startHotkeyCapture()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "refreshPreview()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "loadChat()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "saveChat()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "pollTriggers()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "decorateChoices()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "refreshHotkeyUi()"},
        {QMetaMethod::Slot, QMetaMethod::Public, "runInstaller(QString)"},
        {QMetaMethod::Slot, QMetaMethod::Public, "installerFinished(int)"},
        {QMetaMethod::Slot, QMetaMethod::Public, "pollInstaller()"},
        {QMetaMethod::Slot, QMetaMethod::Private, "connectAccount()"},
        {QMetaMethod::Slot, QMetaMethod::Private, "openFolder()"},
        {QMetaMethod::Slot, QMetaMethod::Private, "savePrefs()"},
    };
    const QMetaObject* meta = dock->metaObject();
    // methodOffset skips the methods inherited from the base classes. The count is asserted first,
    // so the loop cannot index past either list.
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), int(std::size(expected)));
    for (int index = 0; index < int(std::size(expected)); ++index) {
        const QMetaMethod method = meta->method(meta->methodOffset() + index);
        SCOPED_TRACE(index);
        EXPECT_EQ(method.methodSignature(), expected[index].signature);
        EXPECT_EQ(method.methodType(), expected[index].type);
        EXPECT_EQ(method.access(), expected[index].access);
    }
    const QMetaMethod signal = meta->method(meta->methodOffset());
    EXPECT_EQ(signal.parameterNames(), (QList<QByteArray>{"state", "text"}));
}

// A queued call returns true once the slot is found by name and the call is posted. The slots do
// not run here, because the event loop does not; an unknown name such as "clipThis" gives false.
TEST_F(DockLayout, TheModuleCanQueueItsSlotsByName) {
    for (const char* slot : {"clipThat", "refreshStatus", "refreshHotkeyUi"}) {
        EXPECT_TRUE(QMetaObject::invokeMethod(dock.get(), slot, Qt::QueuedConnection)) << slot;
    }
    EXPECT_FALSE(QMetaObject::invokeMethod(dock.get(), "clipThis", Qt::QueuedConnection));
}

TEST_F(DockLayout, TimersHaveTheirIntervals) {
    // An interval of 0 means "not compared", as for chatPollTimer. The others are in milliseconds:
    // 21600000 is 6 × 60 × 60 × 1000, or six hours. The active column tells which timers the
    // constructor has already started.
    const struct {
        const char* name;
        int interval;
        bool singleShot;
        bool active;
    } rows[] = {
        {"previewTimer", 2500, true, true},          {"chatPollTimer", 0, false, false},
        {"installerPollTimer", 500, false, false},   {"clipButtonTimer", 2000, false, true},
        {"updateCheckTimer", 21600000, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto* timer = child<QTimer>(row.name);
        ASSERT_NE(timer, nullptr);
        // Being children of the dock, the timers are deleted with it and cannot fire into a dock
        // that is gone.
        EXPECT_EQ(timer->parent(), dock.get());
        EXPECT_EQ(timer->isSingleShot(), row.singleShot);
        EXPECT_EQ(timer->isActive(), row.active);
        if (row.interval != 0) {
            EXPECT_EQ(timer->interval(), row.interval);
        }
    }
}

TEST_F(DockLayout, ChoiceBoxesHoldTheBuiltInLists) {
    auto* seconds = child<QComboBox>("seconds");
    ASSERT_EQ(seconds->count(), 4);
    const int lengths[] = {30, 60, 90, 120};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(seconds->itemText(i), QStringLiteral("Last %1 s").arg(lengths[i]));
        EXPECT_EQ(seconds->itemData(i).toInt(), lengths[i]);
    }
    // The default is the second entry, while the boxes below start on their first.
    EXPECT_EQ(seconds->currentData().toInt(), 60);

    // Pins the count and the first and last keys, not the entries between: for "layout", index 5 -
    // 1 = 4 must be "gameplay". The key is the item's data and the label its visible text.
    const struct {
        const char* box;
        int count;
        const char* firstKey;
        const char* firstLabel;
        const char* lastKey;
    } rows[] = {{"layout", 5, "vtuber-bubble", "Bubble", "gameplay"},
                {"style", 5, "onyx", "Onyx", "none"},
                {"font", 4, "bebas", "Bebas Neue", "bangers"},
                {"pos", 4, "auto", "Auto", "bottom"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.box);
        auto* box = child<QComboBox>(row.box);
        ASSERT_EQ(box->count(), row.count);
        EXPECT_EQ(box->itemData(0).toString(), row.firstKey);
        EXPECT_EQ(box->itemText(0), row.firstLabel);
        EXPECT_EQ(box->itemData(row.count - 1).toString(), row.lastKey);
        EXPECT_EQ(box->currentIndex(), 0);
    }
}

} // namespace
