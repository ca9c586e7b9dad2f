// Binding the "Clip that" hotkey from the dock: the capture with its key
// presses, the conflict check, the saved copy in settings.json and its
// restore, against the stand-in's in-memory hotkey table.
#include "dock/kestrune_dock.hpp"
#include "hotkey/key_from_event.hpp"
#include "hotkey/saved_hotkey.hpp"
#include "printing.hpp"
#include "scripted_dock.hpp"
#include "stand_in_host.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kestrune::altModifier;
using kestrune::commandModifier;
using kestrune::controlModifier;
using kestrune::KeyCombination;
using kestrune::shiftModifier;
using kestrune::testing::StandInHost;

// libobs's own values, so the table reads like OBS's.
constexpr std::int32_t keyA = 31;
constexpr std::int32_t keyC = 33;
constexpr std::int32_t keyK = 41;
constexpr std::int32_t keyZ = 56;
constexpr std::int32_t key0 = 21;
constexpr std::int32_t key9 = 30;
constexpr std::int32_t keyF1 = 62;
constexpr std::int32_t keyF9 = 70;
constexpr std::int32_t keyF24 = 85;
constexpr std::int32_t keySpace = 12;
constexpr std::int32_t keyPageDown = 17;
// The one platform key code that addKeyboard maps, to keyF9. A press carrying it has to come out
// as F9 whatever its Qt key says, which is how the tests tell the two routes apart.
constexpr std::uint32_t keysymF9 = 0xffc6;

// The %1 is filled through arg() with the combination as the dock words it, such as "Ctrl+K".
const QString successText = QString::fromUtf8("Hotkey set: %1 (also in Settings → Hotkeys).");
const QString unusableText = QStringLiteral(
    "That key can't be used as a hotkey; try a letter or F-key with Ctrl/Shift/Alt.");
// Looked for as a substring of the status line's style sheet, so these tests depend on the colour
// alone and not on the rest of the sheet.
const char* const errorColour = "#ff6b81";

// Fills both tables of the host: key number to OBS name, and platform key code to key number. The
// names matter because settings.json holds a key by name: keyK is written as "OBS_KEY_K" and has
// to come back from that text as 41.
void addKeyboard(StandInHost& host) {
    host.keyNames = {{keyA, "OBS_KEY_A"},
                     {keyC, "OBS_KEY_C"},
                     {keyK, "OBS_KEY_K"},
                     {keyZ, "OBS_KEY_Z"},
                     {key0, "OBS_KEY_0"},
                     {key9, "OBS_KEY_9"},
                     {keyF1, "OBS_KEY_F1"},
                     {keyF9, "OBS_KEY_F9"},
                     {keyF24, "OBS_KEY_F24"},
                     {keySpace, "OBS_KEY_SPACE"},
                     {keyPageDown, "OBS_KEY_PAGEDOWN"}};
    host.virtualKeys = {{keysymF9, keyF9}};
}

// A file that can't be opened, isn't JSON or has no object at the top gives an empty object. A
// caller then sees missing members and fails on its own comparison instead of crashing.
QJsonObject readJson(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The file is flushed and closed when the local QFile goes out of scope, so a dock built after
// this call reads the full text. A failed ASSERT leaves only this helper, not the test that called
// it.
void writeJson(const QString& path, const QJsonObject& object) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(object).toJson());
}

// One key press as Qt delivers it to the focused button.
struct Press {
    int key;
    // As the rows write it, the press of a modifier key already carries its own flag: pressing
    // Ctrl comes with ControlModifier set.
    Qt::KeyboardModifiers modifiers;
    // Sent as the event's native virtual key. With 0 there is no platform code, and the Qt key
    // decides.
    std::uint32_t nativeKey = 0;
};

// Prepares the host and a temporary config folder but leaves the dock unbuilt, because the dock
// takes in bindings, conflicts and the saved file while it is constructed. A test sets those up
// first, then calls makeDock(), and only then uses press() or the widget pointers.
class DockHotkey : public ::testing::Test {
  protected:
    void SetUp() override {
        // The path doesn't exist, so a dock built later finds no helper program to run.
        qputenv("KESTRUNE_HELPER", "/nonexistent/kestrune-helper");
        ASSERT_TRUE(folder.isValid());
        // Points the dock's settings at the temporary folder, the same place settingsFile() looks
        // in.
        host.configFolder = folder.path();
        addKeyboard(host);
    }

    // Builds the dock and finds its widgets by object name. findChild gives null for an unknown
    // name or another widget type, so renaming a widget in the dock shows up here first.
    void makeDock() {
        dock = std::make_unique<KestruneDock>(host);
        setButton = dock->findChild<QPushButton*>(QStringLiteral("setHotkeyBtn"));
        defaultButton = dock->findChild<QPushButton*>(QStringLiteral("defaultHotkeyBtn"));
        label = dock->findChild<QLabel*>(QStringLiteral("hotkeyLabel"));
        status = dock->findChild<QLabel*>(QStringLiteral("status"));
        ASSERT_NE(setButton, nullptr);
        ASSERT_NE(defaultButton, nullptr);
        ASSERT_NE(label, nullptr);
    }

    // sendEvent delivers straight to the button and returns after the handlers have run, so a test
    // can check the result on the next line without an event loop. The event stays owned by this
    // function, and neither window focus nor the keyboard grab is needed for it to arrive.
    void press(const Press& key) {
        QKeyEvent event(QEvent::KeyPress, key.key, key.modifiers, 0, key.nativeKey, 0);
        QCoreApplication::sendEvent(setButton, &event);
    }

    QString settingsFile() const { return folder.filePath(QStringLiteral("settings.json")); }

    // Members are destroyed in reverse order: the dock goes first, then the host it was built on,
    // and the folder with settings.json last. Keep that order when adding members.
    QTemporaryDir folder;
    StandInHost host;
    std::unique_ptr<KestruneDock> dock;
    // The four widget pointers belong to the dock and are null until makeDock() has run.
    QPushButton* setButton = nullptr;
    QPushButton* defaultButton = nullptr;
    QLabel* label = nullptr;
    QLabel* status = nullptr;
};

// One row: the presses sent after a single click on the set button, and everything that should be
// visible afterwards.
struct CaptureCase {
    const char* name;
    std::vector<Press> presses;
    // Measured by the keyboard grab: the button holds it exactly as long as the capture runs.
    bool stillCapturing;
    std::vector<KeyCombination> bound; // the hotkey's bindings afterwards
    const char* statusText;            // null: the status line is untouched
    // Compared only when statusText is given.
    bool error;
    const char* labelText;
    const char* buttonText;
};

// GoogleTest finds this overload by argument lookup and prints the row's name in a failure
// message, where it would otherwise dump the bytes of the struct.
void PrintTo(const CaptureCase& row, std::ostream* out) {
    *out << row.name;
}

class DockHotkeyCapture : public DockHotkey, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(DockHotkeyCapture, EndsAndBindsAsPressed) {
    const CaptureCase& row = GetParam();
    makeDock();
    // Taken before the click, so a row without a status text proves that neither the click nor the
    // presses touched the line.
    const QString before = status->text();
    setButton->click();
    EXPECT_EQ(setButton->text(), QString::fromUtf8("Press keys… (Esc cancels)"));
    EXPECT_EQ(QWidget::keyboardGrabber(), setButton);

    for (const Press& key : row.presses) {
        press(key);
    }
    EXPECT_EQ(QWidget::keyboardGrabber() == setButton, row.stillCapturing);
    // The sizes must agree before the loop indexes both lists, hence ASSERT and not EXPECT.
    ASSERT_EQ(host.bindings.size(), row.bound.size());
    for (std::size_t i = 0; i < row.bound.size(); ++i) {
        EXPECT_EQ(host.bindings[i].modifiers, row.bound[i].modifiers);
        EXPECT_EQ(host.bindings[i].key, row.bound[i].key);
    }
    if (row.statusText == nullptr) {
        EXPECT_EQ(status->text(), before);
    } else {
        EXPECT_EQ(status->text(), QString::fromUtf8(row.statusText));
        EXPECT_EQ(status->styleSheet().contains(QLatin1String(errorColour)), row.error);
    }
    EXPECT_EQ(label->text(), QString::fromUtf8(row.labelText));
    EXPECT_EQ(setButton->text(), QString::fromUtf8(row.buttonText));
    // The suggested default is offered exactly while nothing is bound.
    EXPECT_EQ(defaultButton->isHidden(), !row.bound.empty());

    // Once it has ended, keys reach the button as usual again.
    if (!row.stillCapturing) {
        // A further Ctrl+K after the end must not add a binding: a row that bound one combination
        // still has one, and a cancelled row still has none.
        const auto bound = host.bindings.size();
        press({Qt::Key_K, Qt::ControlModifier});
        EXPECT_EQ(host.bindings.size(), bound);
    }
}

// In the first row Ctrl and Shift arrive alone and only keep the capture going; C then arrives
// with both flags set and becomes one binding, Ctrl+Shift+C. In the last row the Qt key is a
// backslash, which has no mapping, but the platform code leads to keyF9, so Alt+F9 is bound.
const CaptureCase captureCases[] = {
    {"CtrlThenShiftThenC",
     {{Qt::Key_Control, Qt::ControlModifier},
      {Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier},
      {Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier}},
     false,
     {{controlModifier | shiftModifier, keyC}},
     "Hotkey set: Ctrl+Shift+C (also in Settings → Hotkeys).",
     false,
     "Hotkey: Ctrl+Shift+C",
     "Change"},
    {"LoneModifiersKeepCapturing",
     {{Qt::Key_Control, Qt::ControlModifier},
      {Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier},
      {Qt::Key_Meta, Qt::MetaModifier},
      {Qt::Key_Shift, Qt::ShiftModifier}},
     true,
     {},
     nullptr,
     false,
     "Hotkey: not set",
     "Press keys… (Esc cancels)"},
    {"EscapeCancels",
     {{Qt::Key_Control, Qt::ControlModifier}, {Qt::Key_Escape, Qt::ControlModifier}},
     false,
     {},
     nullptr,
     false,
     "Hotkey: not set",
     "Set hotkey"},
    {"UnmappableKey",
     {{Qt::Key_Backslash, Qt::ControlModifier}},
     false,
     {},
     "That key can't be used as a hotkey; try a letter or F-key with Ctrl/Shift/Alt.",
     true,
     "Hotkey: not set",
     "Set hotkey"},
    {"BareFunctionKey",
     {{Qt::Key_F9, Qt::NoModifier}},
     false,
     {{0, keyF9}},
     "Hotkey set: F9 (also in Settings → Hotkeys).",
     false,
     "Hotkey: F9",
     "Change"},
    {"WindowsKeyWithLetter",
     {{Qt::Key_Meta, Qt::MetaModifier}, {Qt::Key_K, Qt::MetaModifier}},
     false,
     {{commandModifier, keyK}},
     "Hotkey set: Win+K (also in Settings → Hotkeys).",
     false,
     "Hotkey: Win+K",
     "Change"},
    {"PlatformKeyCodeFirst",
     {{Qt::Key_Backslash, Qt::AltModifier, keysymF9}},
     false,
     {{altModifier, keyF9}},
     "Hotkey set: Alt+F9 (also in Settings → Hotkeys).",
     false,
     "Hotkey: Alt+F9",
     "Change"},
};

INSTANTIATE_TEST_SUITE_P(Presses, DockHotkeyCapture, ::testing::ValuesIn(captureCases),
                         kestrune::testing::caseName<CaptureCase>);

// Saving has to merge into the existing file. The seeded "seconds" and "layout" must survive,
// while "hotkey" and "hotkey_offered" are added beside them.
TEST_F(DockHotkey, AppliedBindingIsSavedBesideTheOtherSettings) {
    writeJson(settingsFile(), {{QStringLiteral("seconds"), 60},
                               {QStringLiteral("layout"), QStringLiteral("vtuber-bubble")}});
    makeDock();
    setButton->click();
    press({Qt::Key_K, Qt::MetaModifier | Qt::AltModifier});

    const QJsonObject saved = readJson(settingsFile());
    EXPECT_EQ(saved.value(QStringLiteral("seconds")).toInt(), 60);
    EXPECT_EQ(saved.value(QStringLiteral("layout")).toString(), "vtuber-bubble");
    // Compared as a QJsonValue so that an absent member, a text or a number fails too, and not
    // just false.
    EXPECT_EQ(saved.value(QStringLiteral("hotkey_offered")), QJsonValue(true));
    // A binding is stored with all four modifiers spelled out, the false ones included. Qt's Meta
    // becomes "command", so Meta+Alt+K gives alt and command true and shift and control false.
    const QJsonArray expected{QJsonObject{{QStringLiteral("shift"), false},
                                          {QStringLiteral("control"), false},
                                          {QStringLiteral("alt"), true},
                                          {QStringLiteral("command"), true},
                                          {QStringLiteral("key"), QStringLiteral("OBS_KEY_K")}}};
    EXPECT_EQ(saved.value(QStringLiteral("hotkey")).toArray(), expected);
}

TEST_F(DockHotkey, WithoutAConfigFolderTheBindingIsMadeButNotSaved) {
    // Has to happen before makeDock(), since SetUp() has already given the host a folder.
    host.configFolder.clear();
    makeDock();
    setButton->click();
    press({Qt::Key_K, Qt::ControlModifier});
    ASSERT_EQ(host.bindings.size(), 1U);
    // The missing save is not reported: the status line has the same wording as a saved binding.
    EXPECT_EQ(status->text(), successText.arg(QStringLiteral("Ctrl+K")));
    EXPECT_FALSE(QFile::exists(settingsFile()));
}

TEST_F(DockHotkey, ConflictsAreReportedAndBoundAnyway) {
    // Three other hotkeys use exactly Ctrl+Shift+C, one of them without a name, which the dock
    // words as "another OBS hotkey". The fourth shares only Shift and the key, and must not be
    // listed, because a conflict needs all modifiers to match.
    host.others = {{{controlModifier | shiftModifier, keyC}, QStringLiteral("Start Recording")},
                   {{controlModifier | shiftModifier, keyC}, QStringLiteral("Mute Mic")},
                   {{controlModifier | shiftModifier, keyC}, std::nullopt},
                   {{shiftModifier, keyC}, QStringLiteral("Only Shift")}};
    makeDock();
    EXPECT_FALSE(defaultButton->isHidden());
    EXPECT_TRUE(defaultButton->isEnabled());
    // The conflict is announced before the click, on the button and in its tool tip, yet the
    // button stays enabled because the user may bind the combination anyway.
    EXPECT_EQ(defaultButton->text(), "Use Ctrl+Shift+C (in use!)");
    EXPECT_EQ(defaultButton->toolTip(), "Warning: Ctrl+Shift+C is already used by Start "
                                        "Recording, Mute Mic, another OBS hotkey");

    defaultButton->click();
    EXPECT_EQ(status->text(), "Hotkey set: Ctrl+Shift+C, but it is also used by \"Start "
                              "Recording\", \"Mute Mic\", \"another OBS hotkey\"; both will "
                              "fire. Pick another with Set hotkey.");
    // The error colour marks the warning only; the checks below show that the binding was made and
    // saved all the same.
    EXPECT_TRUE(status->styleSheet().contains(QLatin1String(errorColour)));
    ASSERT_EQ(host.bindings.size(), 1U);
    EXPECT_EQ(host.bindings[0].modifiers, controlModifier | shiftModifier);
    EXPECT_EQ(host.bindings[0].key, keyC);
    EXPECT_TRUE(readJson(settingsFile()).contains(QStringLiteral("hotkey")));
    EXPECT_EQ(label->text(), "Hotkey: Ctrl+Shift+C");
    EXPECT_TRUE(defaultButton->isHidden());
}

// The host has no other hotkeys here, so neither the button nor the status line may carry the
// warning wording from the conflict case.
TEST_F(DockHotkey, DefaultButtonWhenCtrlShiftCIsFree) {
    makeDock();
    EXPECT_FALSE(defaultButton->isHidden());
    EXPECT_EQ(defaultButton->text(), "Use Ctrl+Shift+C");
    EXPECT_EQ(defaultButton->toolTip(), "Suggested default");
    defaultButton->click();
    EXPECT_EQ(status->text(), successText.arg(QStringLiteral("Ctrl+Shift+C")));
    EXPECT_FALSE(status->styleSheet().contains(QLatin1String(errorColour)));
}

TEST_F(DockHotkey, ExistingBindingsShowAndHideTheDefault) {
    // Set before the dock is built, so the label has to show them from the start. Several bindings
    // are joined with a comma: "Ctrl+Shift+C, F9".
    host.bindings = {{controlModifier | shiftModifier, keyC}, {0, keyF9}};
    makeDock();
    EXPECT_EQ(label->text(), "Hotkey: Ctrl+Shift+C, F9");
    EXPECT_EQ(setButton->text(), "Change");
    EXPECT_TRUE(defaultButton->isHidden());
    // OBS's own settings changed them: the next refresh catches up.
    host.bindings.clear();
    // Called by name, as a slot; invokeMethod returns false if no such slot exists. Both objects
    // live on this thread, so the call is direct and its effect can be checked right after.
    ASSERT_TRUE(QMetaObject::invokeMethod(dock.get(), "refreshHotkeyUi"));
    EXPECT_EQ(label->text(), "Hotkey: not set");
    EXPECT_FALSE(defaultButton->isHidden());
}

// With no registered hotkey there is nothing to bind to. The default button stays hidden although
// the label says "not set", and a capture may still be started but has to end without a binding, a
// message or a file.
TEST_F(DockHotkey, WithoutTheHotkeyNothingIsBoundAndTheCaptureStillEnds) {
    host.hotkeyRegistered = false;
    makeDock();
    EXPECT_EQ(label->text(), "Hotkey: not set");
    EXPECT_TRUE(defaultButton->isHidden());
    const QString before = status->text();
    setButton->click();
    press({Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier});
    // The grab must be given back even when binding is impossible; otherwise the application's key
    // input would keep going to this button.
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    EXPECT_EQ(setButton->text(), "Set hotkey");
    EXPECT_EQ(status->text(), before);
    EXPECT_TRUE(host.bindings.empty());
    EXPECT_FALSE(QFile::exists(settingsFile()));
}

// One start of OBS: what it already has bound, what the settings file says, and the bindings
// expected after the restore.
struct RestoreCase {
    const char* name;
    bool registered;
    std::vector<KeyCombination> inObs;
    const char* savedJson; // the file's text; null: no file
    std::vector<KeyCombination> after;
};

void PrintTo(const RestoreCase& row, std::ostream* out) {
    *out << row.name;
}

class SavedHotkeyRestore : public DockHotkey, public ::testing::WithParamInterface<RestoreCase> {};

// Calls the restore directly, without a dock, so the bindings seen afterwards come from that one
// function.
TEST_P(SavedHotkeyRestore, FillsInOnlyWhenObsHasNone) {
    const RestoreCase& row = GetParam();
    host.hotkeyRegistered = row.registered;
    host.bindings = row.inObs;
    if (row.savedJson != nullptr) {
        // Scoped to this block so that the file is flushed and closed before restoreSavedHotkey
        // reads it.
        QFile file(settingsFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(row.savedJson);
    }
    kestrune::restoreSavedHotkey(host);
    ASSERT_EQ(host.bindings.size(), row.after.size());
    for (std::size_t i = 0; i < row.after.size(); ++i) {
        EXPECT_EQ(host.bindings[i].modifiers, row.after[i].modifiers);
        EXPECT_EQ(host.bindings[i].key, row.after[i].key);
    }
}

// The same shape the dock writes when it applies a binding, next to an unrelated setting that the
// restore has to step over.
const char* const savedCtrlK =
    R"({"seconds":30,"hotkey":[{"shift":false,"control":true,"alt":false,"command":false,"key":"OBS_KEY_K"}]})";

// A binding OBS already holds wins: with F9 bound, the saved Ctrl+K is ignored. An empty array, a
// text in place of the array, a missing file and an unregistered hotkey each leave the list empty.
const RestoreCase restoreCases[] = {
    {"SavedFillsIn", true, {}, savedCtrlK, {{controlModifier, keyK}}},
    {"ObsBindingWins", true, {{0, keyF9}}, savedCtrlK, {{0, keyF9}}},
    {"EmptySavedArray", true, {}, R"({"hotkey":[]})", {}},
    {"SavedHotkeyOfWrongType", true, {}, R"({"hotkey":"OBS_KEY_K"})", {}},
    {"NoFile", true, {}, nullptr, {}},
    {"HotkeyNotRegistered", false, {}, savedCtrlK, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SavedHotkeyRestore, ::testing::ValuesIn(restoreCases),
                         kestrune::testing::caseName<RestoreCase>);

TEST_F(DockHotkey, DockRestoresTheSavedBindingWhenBuilt) {
    QFile file(settingsFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(savedCtrlK);
    // The QFile is still in scope while the dock is built, so it has to be closed by hand for its
    // buffered text to reach the disk in time.
    file.close();
    makeDock();
    EXPECT_EQ(label->text(), "Hotkey: Ctrl+K");
}

struct KeyCase {
    const char* name;
    int qtKey;
    std::uint32_t nativeKey;
    // 0 means that the press has no OBS key.
    std::int32_t obsKey;
};

void PrintTo(const KeyCase& row, std::ostream* out) {
    *out << row.name;
}

class ObsKeyFromEvent : public ::testing::TestWithParam<KeyCase> {};

// Tests the mapping on its own, with no dock and no capture around it.
TEST_P(ObsKeyFromEvent, MapsTheKnownKeys) {
    StandInHost host;
    addKeyboard(host);
    const KeyCase& row = GetParam();
    const QKeyEvent event(QEvent::KeyPress, row.qtKey, Qt::NoModifier, 0, row.nativeKey, 0);
    EXPECT_EQ(kestrune::obsKeyFromEvent(host, event), row.obsKey);
}

// The rows take both ends of each run of keys: A to Z is 31 to 56, 0 to 9 is 21 to 30, and F1 to
// F24 is 62 to 85. F25 lies just past the end and gives 0. The platform code is tried first: A
// with keysymF9 gives 70, while A with the unlisted 0x1234 falls back to the Qt key and gives 31.
const KeyCase keyCases[] = {
    {"LetterA", Qt::Key_A, 0, keyA},
    {"LetterZ", Qt::Key_Z, 0, keyZ},
    {"Digit0", Qt::Key_0, 0, key0},
    {"Digit9", Qt::Key_9, 0, key9},
    {"F1", Qt::Key_F1, 0, keyF1},
    {"F24", Qt::Key_F24, 0, keyF24},
    {"F25IsNotMapped", Qt::Key_F25, 0, 0},
    {"Space", Qt::Key_Space, 0, keySpace},
    {"PageDown", Qt::Key_PageDown, 0, keyPageDown},
    {"PlatformCodeWins", Qt::Key_A, keysymF9, keyF9},
    {"UnknownPlatformCodeFallsBack", Qt::Key_A, 0x1234, keyA},
    {"Backslash", Qt::Key_Backslash, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Keys, ObsKeyFromEvent, ::testing::ValuesIn(keyCases),
                         kestrune::testing::caseName<KeyCase>);

} // namespace
