// The dock's clip choices: the built-in lists, settings.json on real files
// through libobs, the account's lists, the decoration and the preview's
// debounce, against a stand-in for OBS.
#include "dock/choices.hpp"
#include "dock/qt_compat.hpp"
#include "dock_fixture.hpp"

#include <QFont>
#include <QFontDatabase>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTextStream>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using kestrune::testing::caseName;
using kestrune::testing::DockFixture;
using KeyLabels = std::vector<std::pair<QString, QString>>;

// Pairs each item's key, held in its item data, with the visible label. Order and duplicates are
// kept, so comparing two results checks both.
KeyLabels itemsOf(const QComboBox* box) {
    KeyLabels items;
    for (int index = 0; index < box->count(); ++index) {
        items.emplace_back(box->itemData(index).toString(), box->itemText(index));
    }
    return items;
}

// A missing, damaged or non-object file gives an empty object. Lookups then yield Qt's defaults,
// such as 0 or an empty string, so a comparison with a real value fails instead of crashing.
QJsonObject readJson(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

class Choices : public ::testing::Test, protected DockFixture {};

TEST_F(Choices, BoxesHoldTheBuiltInTablesInOrder) {
    makeDock();
    const struct {
        const char* box;
        KeyLabels items;
    } tables[] = {
        {"layout",
         {{"vtuber-bubble", "Bubble"},
          {"vtuber", "Face panel"},
          {"facecam", "Facecam"},
          {"podcast", "Podcast"},
          {"gameplay", "Gameplay only"}}},
        {"style",
         {{"onyx", "Onyx"},
          {"neon", "Neon"},
          {"clean", "Clean"},
          {"meme", "Bold Meme"},
          {"none", "None"}}},
        {"font",
         {{"bebas", "Bebas Neue"},
          {"montserrat", "Montserrat"},
          {"inter", "Inter"},
          {"bangers", "Bangers"}}},
        {"pos", {{"auto", "Auto"}, {"top", "Top"}, {"middle", "Middle"}, {"bottom", "Bottom"}}},
    };
    for (const auto& table : tables) {
        SCOPED_TRACE(table.box);
        EXPECT_EQ(itemsOf(box(table.box)), table.items);
        // Without stored settings the first entry is the default, so the order of the tables also
        // decides what a new user gets.
        EXPECT_EQ(box(table.box)->currentIndex(), 0);
    }
    // The clip flow builds "Saving the last …" by dropping "Last ".
    EXPECT_TRUE(box("seconds")->currentText().startsWith(QStringLiteral("Last ")));
    // Before any choice nothing is written.
    EXPECT_FALSE(QFileInfo::exists(settingsFile()));
}

// An unknown key comes back unchanged as its own label, so a key only the service knows can still
// be shown. The match is exact: "meme" finds "Bold Meme", while "MEME" stays "MEME".
TEST(LabelFor, MatchesKeysExactly) {
    const auto& styles = kestrune::styleChoices();
    EXPECT_EQ(kestrune::labelFor(styles, QStringLiteral("meme")), "Bold Meme");
    EXPECT_EQ(kestrune::labelFor(styles, QStringLiteral("MEME")), "MEME");
    EXPECT_EQ(kestrune::labelFor(styles, QStringLiteral("split")), "split");
    EXPECT_EQ(kestrune::labelFor(styles, QString()), "");
}

// --- settings.json at construction ----------------------------------------

struct LoadCase {
    // Ends up in the test's name through caseName, so it must be unique and use only letters,
    // digits and underscores.
    const char* name;
    const char* file; // settings.json as stored
    // From here on the fields are what the boxes should select, not what the file says: a stored
    // 45 is expected as 60.
    int seconds;
    const char* layout;
    const char* style;
    const char* font;
    const char* pos;
};
// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// LoadCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name << ": " << c.file;
}

class StoredChoices : public ::testing::TestWithParam<LoadCase>, protected DockFixture {};

TEST_P(StoredChoices, AreSelectedAtConstruction) {
    const LoadCase& c = GetParam();
    // The file has to be written before makeDock(), since the dock selects the stored choices
    // while it is being built.
    writeFile(settingsFile(), c.file);
    makeDock();
    EXPECT_EQ(box("seconds")->currentData().toInt(), c.seconds);
    EXPECT_EQ(box("layout")->currentData().toString(), c.layout);
    EXPECT_EQ(box("style")->currentData().toString(), c.style);
    EXPECT_EQ(box("font")->currentData().toString(), c.font);
    EXPECT_EQ(box("pos")->currentData().toString(), c.pos);
    // Reading never rewrites the file.
    QFile file(settingsFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compares bytes, not parsed values, so even a rewrite that only changed the spacing would
    // fail.
    EXPECT_EQ(file.readAll(), QByteArray(c.file));
}

// Each key falls back on its own: with the unknown layout "split" and the style "clean", the
// layout becomes the first entry while "clean" is kept. Seconds are reduced to a 32-bit whole
// number before the lookup: 120.7 gives 120, and 4294967386, which is 2^32 + 90, gives 90. A
// result that is not offered, such as 45 or 0, selects 60.
INSTANTIATE_TEST_SUITE_P(
    Files, StoredChoices,
    ::testing::Values(
        LoadCase{"seconds_90_and_neon", R"({"seconds": 90, "style": "neon"})", 90, "vtuber-bubble",
                 "neon", "bebas", "auto"},
        LoadCase{"every_key",
                 R"({"seconds": 30, "layout": "podcast", "style": "meme", "font": "inter",
                     "caption_position": "bottom"})",
                 30, "podcast", "meme", "inter", "bottom"},
        LoadCase{"seconds_45_is_not_offered", R"({"seconds": 45})", 60, "vtuber-bubble", "onyx",
                 "bebas", "auto"},
        LoadCase{"seconds_0_means_the_default", R"({"seconds": 0, "layout": "vtuber"})", 60,
                 "vtuber", "onyx", "bebas", "auto"},
        LoadCase{"seconds_missing", R"({"font": "bangers"})", 60, "vtuber-bubble", "onyx",
                 "bangers", "auto"},
        LoadCase{"seconds_as_text_reads_as_missing", R"({"seconds": "120"})", 60, "vtuber-bubble",
                 "onyx", "bebas", "auto"},
        LoadCase{"seconds_fraction_keeps_its_whole_part", R"({"seconds": 120.7})", 120,
                 "vtuber-bubble", "onyx", "bebas", "auto"},
        LoadCase{"seconds_cut_to_32_bits", R"({"seconds": 4294967386})", 90, "vtuber-bubble",
                 "onyx", "bebas", "auto"},
        LoadCase{"seconds_past_any_integer", R"({"seconds": 1e300})", 60, "vtuber-bubble", "onyx",
                 "bebas", "auto"},
        LoadCase{"a_layout_the_account_lost", R"({"layout": "split", "style": "clean"})", 60,
                 "vtuber-bubble", "clean", "bebas", "auto"},
        LoadCase{"keys_are_case_sensitive", R"({"style": "Neon", "caption_position": "TOP"})", 60,
                 "vtuber-bubble", "onyx", "bebas", "auto"},
        LoadCase{"keys_of_the_wrong_type",
                 R"({"layout": 3, "style": ["neon"], "font": {"a": 1}, "caption_position": true})",
                 60, "vtuber-bubble", "onyx", "bebas", "auto"},
        LoadCase{"an_array_instead_of_an_object", R"(["seconds", 90])", 60, "vtuber-bubble", "onyx",
                 "bebas", "auto"}),
    caseName<LoadCase>);

TEST_F(Choices, ADamagedFileFallsBackToItsBackup) {
    // The text breaks off after "style":, so it cannot be parsed. Its 90 differs from the backup's
    // 120, which shows below that nothing was salvaged from the damaged file.
    writeFile(settingsFile(), R"({"seconds": 90, "style": )");
    writeFile(settingsFile() + QStringLiteral(".bak"),
              R"({"seconds": 120, "style": "meme", "caption_position": "middle",
                  "hotkey": [{"key": "OBS_KEY_F9", "shift": true}]})");
    makeDock();
    EXPECT_EQ(box("seconds")->currentData().toInt(), 120);
    EXPECT_EQ(box("style")->currentData().toString(), "meme");
    EXPECT_EQ(box("pos")->currentData().toString(), "middle");

    // The next save builds on the backup's keys, the hotkey among them.
    choose(box("layout"), QStringLiteral("podcast"));
    // The hotkey has no box of its own, so it survives only if the save starts from the data that
    // was loaded and not from the boxes alone.
    const QJsonObject saved = readJson(settingsFile());
    EXPECT_EQ(saved.value(QStringLiteral("layout")).toString(), "podcast");
    EXPECT_EQ(saved.value(QStringLiteral("seconds")).toInt(), 120);
    EXPECT_EQ(saved.value(QStringLiteral("hotkey")).toArray().size(), 1);
}

TEST_F(Choices, ADamagedFileWithoutBackupKeepsTheDefaultsAndIsRewrittenSound) {
    // Cut off in the middle of a string. Although "seconds": 90 is complete, the file counts as a
    // whole, and the box stays at 60.
    writeFile(settingsFile(), "{\"seconds\": 90,\n\"layout\": \"podc");
    makeDock();
    EXPECT_EQ(box("seconds")->currentData().toInt(), 60);
    EXPECT_EQ(box("layout")->currentIndex(), 0);

    choose(box("seconds"), 30);
    QFile file(settingsFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonParseError error{};
    // Parsed here with its error, because readJson would turn a damaged file into an empty object
    // and hide the reason.
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    // The object must match exactly: the chosen 30, the defaults of the four untouched boxes, and
    // no leftovers from the damaged text. Key order does not matter to QJsonObject.
    EXPECT_EQ(document.object(), QJsonObject({{"seconds", 30},
                                              {"layout", "vtuber-bubble"},
                                              {"style", "onyx"},
                                              {"font", "bebas"},
                                              {"caption_position", "auto"}}));
}

TEST_F(Choices, SavingWritesAllFiveKeysAndKeepsTheHotkey) {
    // Neither the hotkey nor hotkey_offered belongs to a choice box, so both must pass through a
    // save unchanged.
    const QJsonArray hotkey{QJsonObject{{"shift", true},
                                        {"control", true},
                                        {"alt", false},
                                        {"command", false},
                                        {"key", "OBS_KEY_C"}}};
    writeFile(settingsFile(),
              QJsonDocument(QJsonObject{{"hotkey", hotkey}, {"hotkey_offered", true}}).toJson());
    makeDock();

    // Two choices mean two saves. The first writes "neon" with the position still "auto", the
    // second writes "top"; the backup therefore holds the state after the first, which is what the
    // "auto" check below looks for.
    choose(box("style"), QStringLiteral("neon"));
    choose(box("pos"), QStringLiteral("top"));
    EXPECT_EQ(readJson(settingsFile()), QJsonObject({{"seconds", 60},
                                                     {"layout", "vtuber-bubble"},
                                                     {"style", "neon"},
                                                     {"font", "bebas"},
                                                     {"caption_position", "top"},
                                                     {"hotkey", hotkey},
                                                     {"hotkey_offered", true}}));
    // libobs keeps the previous copy beside it.
    EXPECT_EQ(readJson(settingsFile() + QStringLiteral(".bak"))
                  .value(QStringLiteral("caption_position"))
                  .toString(),
              "auto");

    // The path is asked for anew on every save; a new folder is created.
    const QString first = settingsFile();
    // The dock is not told of the move; it has to notice by asking the host again. The new folder
    // lies several levels deep, and none of them exists yet.
    host.configFolder = folder.filePath(QStringLiteral("moved/deeper/config"));
    choose(box("seconds"), 120);
    EXPECT_EQ(readJson(settingsFile()).value(QStringLiteral("seconds")).toInt(), 120);
    // No file existed at the new place, so "neon" shows that a save writes the other choices too,
    // not just the one that changed.
    EXPECT_EQ(readJson(settingsFile()).value(QStringLiteral("style")).toString(), "neon");
    // The old file keeps its 60, so the save went to the new place only.
    EXPECT_EQ(readJson(first).value(QStringLiteral("seconds")).toInt(), 60);
}

TEST_F(Choices, WithoutAConfigurationFolderNothingIsReadOrWritten) {
    writeFile(settingsFile(), R"({"seconds": 90})");
    // Cleared before the dock is built, so the 90 on disk must go unread as well.
    host.configFolder.clear();
    makeDock();
    EXPECT_EQ(box("seconds")->currentData().toInt(), 60);
    choose(box("layout"), QStringLiteral("facecam"));
    // Listing both folders catches any stray file, such as a backup or a half-written copy, and
    // not just a changed settings.json.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("config")});
    EXPECT_EQ(QDir(folder.filePath(QStringLiteral("config"))).entryList(QDir::Files),
              QStringList{QStringLiteral("settings.json")});
}

// --- the account's own lists ------------------------------------------------

struct FillCase {
    const char* name;
    // Name of the box to refill, as box() looks it up.
    const char* box;
    const char* before; // key chosen before the refill; "" keeps the first
    // The keys the account offers, in the order the box should show them.
    QStringList keys;
    // The key to select if it is offered; "" means there is no preference.
    const char* preferred;
    KeyLabels items;
    const char* selected;
};
void PrintTo(const FillCase& c, std::ostream* os) {
    *os << c.name << ": " << c.box << " [" << c.keys.join(QLatin1Char(',')).toStdString()
        << "] preferring '" << c.preferred << "'";
}

class AccountLists : public ::testing::TestWithParam<FillCase>, protected DockFixture {};

TEST_P(AccountLists, RefillABox) {
    const FillCase& c = GetParam();
    makeDock();
    QComboBox* target = box(c.box);
    if (*c.before != '\0') {
        // Set directly and not through choose(), because choosing saves the settings, and this
        // test expects no file at the end.
        target->setCurrentIndex(target->findData(QString::fromUtf8(c.before)));
    }
    dock->fillChoices(target, c.keys, QString::fromUtf8(c.preferred));
    EXPECT_EQ(itemsOf(target), c.items);
    EXPECT_EQ(target->currentData().toString(), c.selected);
    // A refill is no choice: nothing saved, the first preview still 2.5 s away.
    EXPECT_FALSE(QFileInfo::exists(settingsFile()));
    // A choice would have shortened the interval to 400 ms, so 2500 shows that the refill was not
    // taken for one.
    EXPECT_EQ(previewTimer()->interval(), 2500);
}

// An offered preference wins over the current key: "meme" replaces "neon". An empty preference
// keeps the current key if it is still offered. A preference that is not offered selects the first
// entry, even when the current key is in the list: with "clean" selected and "meme" preferred,
// {"neon", "clean"} gives "neon". An empty list changes neither the entries nor the selection.
INSTANTIATE_TEST_SUITE_P(
    Lists, AccountLists,
    ::testing::Values(FillCase{"an_empty_list_keeps_the_box",
                               "layout",
                               "podcast",
                               {},
                               "facecam",
                               {{"vtuber-bubble", "Bubble"},
                                {"vtuber", "Face panel"},
                                {"facecam", "Facecam"},
                                {"podcast", "Podcast"},
                                {"gameplay", "Gameplay only"}},
                               "podcast"},
                      FillCase{"unknown_keys_show_raw",
                               "layout",
                               "",
                               {"split", "facecam"},
                               "",
                               {{"split", "split"}, {"facecam", "Facecam"}},
                               "split"},
                      FillCase{"the_current_key_stays_without_a_preference",
                               "layout",
                               "podcast",
                               {"facecam", "podcast"},
                               "",
                               {{"facecam", "Facecam"}, {"podcast", "Podcast"}},
                               "podcast"},
                      FillCase{"the_account_default",
                               "style",
                               "",
                               {"neon", "clean"},
                               "clean",
                               {{"neon", "Neon"}, {"clean", "Clean"}},
                               "clean"},
                      FillCase{"a_saved_key_that_is_offered",
                               "style",
                               "neon",
                               {"neon", "clean", "meme"},
                               "meme",
                               {{"neon", "Neon"}, {"clean", "Clean"}, {"meme", "Bold Meme"}},
                               "meme"},
                      FillCase{"a_saved_key_that_is_not_offered",
                               "style",
                               "clean",
                               {"neon", "clean"},
                               "meme",
                               {{"neon", "Neon"}, {"clean", "Clean"}},
                               "neon"},
                      FillCase{"the_preference_is_case_sensitive",
                               "font",
                               "",
                               {"inter", "bangers"},
                               "Bangers",
                               {{"inter", "Inter"}, {"bangers", "Bangers"}},
                               "inter"},
                      FillCase{"duplicates_stay",
                               "font",
                               "",
                               {"inter", "inter"},
                               "inter",
                               {{"inter", "Inter"}, {"inter", "Inter"}},
                               "inter"},
                      FillCase{"other_boxes_show_their_keys",
                               "pos",
                               "",
                               {"top", "bottom"},
                               "bottom",
                               {{"top", "top"}, {"bottom", "bottom"}},
                               "bottom"}),
    caseName<FillCase>);

struct ListCase {
    const char* name;
    // The value sits inside an object so that a missing value can be tested like the others, by
    // leaving out "v".
    const char* json; // {"v": ...}
    QStringList keys;
};
void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name << ": " << c.json;
}

class ServiceKeys : public ::testing::TestWithParam<ListCase> {};

// holder.value() gives an undefined value when "v" is missing, and that has to end as an empty
// list just like null does.
TEST_P(ServiceKeys, BecomeStrings) {
    const QJsonObject holder = QJsonDocument::fromJson(GetParam().json).object();
    EXPECT_EQ(kestrune::jsonStringList(holder.value(QStringLiteral("v"))), GetParam().keys);
}

// Only an array gives entries. Elements that are not strings keep their place as empty strings, so
// six elements stay six; duplicates are kept too.
INSTANTIATE_TEST_SUITE_P(
    Values, ServiceKeys,
    ::testing::Values(ListCase{"strings_in_order", R"({"v": ["b", "a", "b"]})", {"b", "a", "b"}},
                      ListCase{"non_strings_give_empty",
                               R"({"v": ["a", 1, null, true, {"k": "x"}, ["y"]]})",
                               {"a", "", "", "", "", ""}},
                      ListCase{"empty_array", R"({"v": []})", {}}, ListCase{"missing", R"({})", {}},
                      ListCase{"null", R"({"v": null})", {}},
                      ListCase{"a_string", R"({"v": "neon"})", {}},
                      ListCase{"an_object", R"({"v": {"0": "neon"}})", {}}),
    caseName<ListCase>);

TEST(ServiceKeyList, AFloodIsCut) {
    QJsonArray flood;
    // Goes 50 past the limit with numbered keys, so the result shows which end was cut. Counting
    // starts at 0, so the last key kept carries the limit minus one.
    for (int i = 0; i < kestrune::maxServiceKeys + 50; ++i) {
        flood.append(QStringLiteral("k%1").arg(i));
    }
    const QStringList keys = kestrune::jsonStringList(flood);
    ASSERT_EQ(keys.size(), kestrune::maxServiceKeys);
    EXPECT_EQ(keys.first(), "k0");
    EXPECT_EQ(keys.last(), QStringLiteral("k%1").arg(kestrune::maxServiceKeys - 1));
}

// --- decoration ---------------------------------------------------------------

TEST_F(Choices, CaptionsOffDisablesThePosition) {
    makeDock();
    QComboBox* pos = box("pos");
    EXPECT_TRUE(pos->isEnabled());
    EXPECT_EQ(pos->toolTip(), "Where captions sit on the Short");

    // A position other than the default is chosen first; otherwise the checks below could not tell
    // a kept selection from one that was reset.
    choose(box("pos"), QStringLiteral("middle"));
    choose(box("style"), QStringLiteral("none"));
    EXPECT_FALSE(pos->isEnabled());
    EXPECT_EQ(pos->toolTip(), "No captions with style None");
    // Disabling the box must not change its selection, so the user's position is back once a style
    // with captions is chosen.
    EXPECT_EQ(pos->currentData().toString(), "middle");

    choose(box("style"), QStringLiteral("clean"));
    EXPECT_TRUE(pos->isEnabled());
    EXPECT_EQ(pos->toolTip(), "Where captions sit on the Short");
    EXPECT_EQ(pos->currentData().toString(), "middle");
}

TEST_F(Choices, AStoredNoneDisablesThePositionAtOnce) {
    // No choice is made in this test, so the position must be disabled by the construction itself
    // and not only in reaction to a change of style.
    writeFile(settingsFile(), R"({"style": "none"})");
    makeDock();
    EXPECT_FALSE(box("pos")->isEnabled());
    EXPECT_EQ(box("pos")->toolTip(), "No captions with style None");
}

TEST_F(Choices, AServiceListWithoutNoneGetsItLast) {
    makeDock();
    QComboBox* style = box("style");
    // fillChoices() shows just the keys it is given; adding "None" is left to decorateChoices(),
    // which therefore has to run after a refill.
    dock->fillChoices(style, {QStringLiteral("neon"), QStringLiteral("clean")}, QString());
    dock->decorateChoices();
    EXPECT_EQ(itemsOf(style), (KeyLabels{{"neon", "Neon"}, {"clean", "Clean"}, {"none", "None"}}));
    // Decorating again adds no second one; a list that has it keeps its place.
    dock->decorateChoices();
    EXPECT_EQ(style->count(), 3);
    dock->fillChoices(style, {QStringLiteral("none"), QStringLiteral("onyx")}, QString());
    dock->decorateChoices();
    EXPECT_EQ(itemsOf(style), (KeyLabels{{"none", "None"}, {"onyx", "Onyx"}}));
    // The refill selected "none": the current "neon" was no longer offered, so the first entry was
    // taken. The decoration must then disable the position without any choice by the user.
    EXPECT_FALSE(box("pos")->isEnabled());
}

TEST_F(Choices, InstalledFontsShowInTheirOwnFace) {
    makeDock();
    // The families come from the machine running the test, so no particular font needs to be
    // installed, only at least one.
    const QStringList families = kestrune::qtcompat::fontFamilies();
    ASSERT_FALSE(families.isEmpty());
    const QString installed = families.first();
    // Lower case checks that a family is found whatever its spelling. These keys are in no
    // built-in table, so the box shows them raw as labels.
    const QString otherCase = families.last().toLower();
    const QString absent = QStringLiteral("No Such Family 7f3a");
    ASSERT_FALSE(families.contains(absent, Qt::CaseInsensitive));
    QComboBox* font = box("font");
    // Indexes used below: 0 is the built-in "Bebas Neue", 1 and 2 are installed families, and 3 is
    // the one that does not exist.
    dock->fillChoices(font, {QStringLiteral("bebas"), installed, otherCase, absent}, QString());
    dock->decorateChoices();

    // Entries with a face of their own are drawn one point larger than the box's font.
    const qreal size = font->font().pointSizeF() + 1.0;
    for (const int index : {1, 2}) {
        SCOPED_TRACE(font->itemText(index).toStdString());
        const QVariant face = font->itemData(index, Qt::FontRole);
        ASSERT_TRUE(face.isValid());
        const QFont shown = face.value<QFont>();
        EXPECT_EQ(shown.family().toLower(), font->itemText(index).toLower());
        EXPECT_DOUBLE_EQ(shown.pointSizeF(), size);
        EXPECT_FALSE(shown.italic());
        EXPECT_EQ(shown.weight(), QFont::Normal);
    }
    // "Bebas Neue" is not installed here, nor is the made-up family.
    const bool bebasInstalled =
        families.contains(QStringLiteral("Bebas Neue"), Qt::CaseInsensitive);
    // Without a matching family there must be no font on the item at all, so that it is drawn in
    // the box's normal font. Whether that applies to "Bebas Neue" depends on the machine, hence
    // the computed expectation.
    EXPECT_EQ(font->itemData(0, Qt::FontRole).isValid(), bebasInstalled);
    EXPECT_FALSE(font->itemData(3, Qt::FontRole).isValid());
}

// --- the preview's timer, with a helper script that notes its runs ------------

class PreviewTimer : public ::testing::Test, protected DockFixture {
  protected:
    void SetUp() override {
        const QString helper = folder.filePath(QStringLiteral("helper.sh"));
        // The script appends its arguments as one line to runs.log in its own folder. Appending
        // matters: a second run adds a line and does not hide the first.
        writeFile(helper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/runs.log\"\n");
        // The owner's execute permission is needed for the dock to start the script as a program.
        QFile(helper).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Set before any test calls makeDock(), so the dock never meets a different helper.
        qputenv("KESTRUNE_HELPER", helper.toUtf8());
    }

    // Returns the preview runs noted so far, in order. No log file means no run yet and gives an
    // empty list.
    QStringList previewRuns() const {
        QFile file(folder.filePath(QStringLiteral("runs.log")));
        QStringList runs;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
                // The log takes every call of the helper, so lines for other commands are left out
                // of the count.
                if (line.startsWith(QStringLiteral("--preview"))) {
                    runs << line;
                }
            }
        }
        return runs;
    }

    // The timer runs out: exactly one helper run, with these arguments.
    void expectOneRunWith(const char* arguments) {
        // Fires the timer by hand, which spares the test the real delay of 400 or 2500 ms.
        firePreviewTimer();
        ASSERT_TRUE(waitForRuns());
        // The whole list is compared, so an extra run fails the test just as wrong arguments do.
        EXPECT_EQ(previewRuns(), QStringList{QString::fromUtf8(arguments)});
        // The timer must not start again by itself, or the preview would be rendered over and
        // over.
        EXPECT_FALSE(previewTimer()->isActive());
    }
};

TEST_F(PreviewTimer, TheFirstPreviewAsksForTheStoredChoices) {
    writeFile(settingsFile(), R"({"layout": "facecam", "font": "inter"})");
    makeDock();
    EXPECT_EQ(previewTimer()->interval(), 2500);
    // Only the layout and font are stored; style and position are filled in from the defaults, so
    // the helper gets all four arguments.
    expectOneRunWith("--preview --layout facecam --style onyx --font inter "
                     "--caption-position auto");
}

TEST_F(PreviewTimer, ChoicesCloseTogetherGiveOneRunWithTheLast) {
    makeDock();
    choose(box("layout"), QStringLiteral("podcast"));
    EXPECT_TRUE(previewTimer()->isActive());
    // A choice replaces the long first delay with a short one. Each further choice has to leave a
    // single pending preview.
    EXPECT_EQ(previewTimer()->interval(), 400);
    choose(box("style"), QStringLiteral("meme"));
    choose(box("pos"), QStringLiteral("bottom"));
    EXPECT_EQ(previewTimer()->interval(), 400);
    // Saved before the preview is asked for.
    EXPECT_EQ(readJson(settingsFile()).value(QStringLiteral("caption_position")).toString(),
              "bottom");
    // Three choices were made and the timer has not fired, so the helper must not have run yet.
    EXPECT_TRUE(previewRuns().isEmpty());

    expectOneRunWith("--preview --layout podcast --style meme --font bebas "
                     "--caption-position bottom");
}

TEST_F(PreviewTimer, AClipLengthOnlySaves) {
    makeDock();
    choose(box("seconds"), 90);
    // The length is not among the preview's arguments, so changing it leaves the first preview's
    // delay as it was.
    EXPECT_EQ(previewTimer()->interval(), 2500);
    EXPECT_EQ(readJson(settingsFile()).value(QStringLiteral("seconds")).toInt(), 90);
}

TEST_F(PreviewTimer, AMissingHelperIsNotAskedAndNotReported) {
    // Replaces the script from SetUp with a path where no file exists.
    qputenv("KESTRUNE_HELPER", folder.filePath(QStringLiteral("gone")).toUtf8());
    makeDock();
    // Called directly, so the check does not depend on the timer.
    dock->refreshPreview();
    // refreshPreview() has to notice the missing helper before creating a process; a failed start
    // would leave a QProcess child or an error in the status line, and the initial text must
    // remain.
    EXPECT_TRUE(dock->findChildren<QProcess*>().isEmpty());
    EXPECT_EQ(child<QLabel>("status")->text(), QString::fromUtf8("Starting…"));
}

} // namespace
