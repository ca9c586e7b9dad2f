// The dock's caption preview and recent list with the real Kestrune helper
// and the local reference service, no OBS: the helper runs as the module
// runs it, in a home of its own.
#include "dock_fixture.hpp"
#include "kestrune/storage.hpp"
#include "ref_service.hpp"
#include "test_media.hpp"
#include "url_recorder.hpp"

#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSet>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using kestrune::testing::DockFixture;
using kestrune::testing::RefService;
using kestrune::testing::UrlRecorder;
using kestrune::testing::waitUntil;

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    // Remembers the old value before overwriting it. The name is kept as a bare pointer, so it
    // must outlive the object; a string literal does.
    ScopedEnv(const char* name, const QByteArray& value) : name_(name) {
        if (qEnvironmentVariableIsSet(name)) {
            old_ = qgetenv(name);
        }
        qputenv(name, value);
    }
    // Puts back the old value, or removes the variable if there was none. Setting it to an empty
    // value instead would leave it present for code that tells unset from empty.
    ~ScopedEnv() {
        if (old_) {
            qputenv(name_, *old_);
        } else {
            qunsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, perhaps after someone else had changed it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    // Empty means the variable was not set at all, while an empty byte array means it was set to
    // nothing.
    std::optional<QByteArray> old_;
};

class DockWithService : public ::testing::Test, protected DockFixture {
  protected:
    // The initialisers lean on the order of construction: the DockFixture base gives the folder,
    // the service must run before its URL is read, and home must be filled before the two
    // variables made from it. Tests call makeDock only afterwards, so the dock starts with this
    // environment in place.
    DockWithService()
        : home(folder.filePath(QStringLiteral("home"))), homeEnv("HOME", home.toUtf8()),
          configEnv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toUtf8()),
          apiEnv("KESTRUNE_API", QByteArray::fromStdString(service.url())) {
        QDir().mkpath(home);
        qputenv("KESTRUNE_HELPER", KESTRUNE_HELPER_BINARY);
    }

    QLabel* previewLabel() const { return child<QLabel>("preview"); }
    QString statusText() const { return child<QLabel>("status")->text(); }

    // The service has no counter for a path until it is asked for, so a missing entry counts as 0.
    int previewRequests() const {
        return service.stats()["requests"].value("GET /api/preview.png", 0);
    }

    // Gives the command lines of the logged runs that begin with `command`, in log order. The 5
    // skips the characters of " run ", so a line ending in " run --preview --layout facecam"
    // yields "--preview --layout facecam". A log that can't be opened gives an empty list.
    QStringList helperRuns(const QString& command) const {
        QFile log(home + QStringLiteral("/config/Kestrune/logs/helper.log"));
        QStringList runs;
        if (log.open(QIODevice::ReadOnly)) {
            for (const QString& line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'))) {
                if (line.contains(QStringLiteral(" run ") + command)) {
                    runs << line.mid(line.indexOf(QStringLiteral(" run ")) + 5);
                }
            }
        }
        return runs;
    }

    // Declared first, so it is destroyed last, after the variable holding its address has been
    // restored.
    RefService service;
    QString home;
    ScopedEnv homeEnv;
    ScopedEnv configEnv;
    ScopedEnv apiEnv;
};

TEST_F(DockWithService, AChoiceBringsItsPreview) {
    makeDock();
    choose(box("layout"), QStringLiteral("facecam"));
    choose(box("style"), QStringLiteral("neon"));
    // The timer is left to run out by itself: one run, for the last choices.
    ASSERT_TRUE(waitUntil([this] { return !previewLabel()->isHidden(); }));
    ASSERT_TRUE(waitForRuns());
    // Comparing the whole list also proves that the first choice caused no run of its own. Only
    // layout and style are chosen here; the font and the caption position are the ones the dock
    // starts with.
    EXPECT_EQ(helperRuns(QStringLiteral("--preview")),
              QStringList{"--preview --layout facecam --style neon --font bebas "
                          "--caption-position auto"});
    EXPECT_EQ(previewRequests(), 1);
    // The helper's --caption-position option travels as "pos" in the query.
    EXPECT_EQ(service.stats()["last_query"].value("GET /api/preview.png", ""),
              "layout=facecam&style=neon&font=bebas&pos=auto");

    // The service draws 270 by 480; the dock shows it within 160 by 284.
    const QPixmap shown = previewLabel()->pixmap();
    // The height is the tighter limit: 270 * 284 / 480 is 159.75, cut to 159. Filling the width of
    // 160 would need a height of 284.4, just over the limit.
    EXPECT_EQ(shown.size(), QSize(159, 284));
    // A drawn frame, not a blank: many colours across it.
    const QImage pixels = shown.toImage();
    QSet<QRgb> colours;
    // Every eighth pixel both ways gives 36 rows of 20 samples, 720 in all, enough to tell a
    // picture from a flat fill.
    for (int y = 0; y < pixels.height(); y += 8) {
        for (int x = 0; x < pixels.width(); x += 8) {
            colours.insert(pixels.pixel(x, y));
        }
    }
    EXPECT_GT(colours.size(), 16);
}

TEST_F(DockWithService, AFailedPreviewHidesTheImage) {
    makeDock();
    firePreviewTimer();
    ASSERT_TRUE(waitForRuns());
    // An image must be showing first, or the hidden label below would prove nothing.
    ASSERT_FALSE(previewLabel()->isHidden());

    // Two ways to fail: an error status, and a success status whose body is HTML rather than an
    // image. The second shows that the status alone does not decide.
    for (const nlohmann::json& fault :
         {nlohmann::json{{"path", "/api/preview.png"}, {"status", 503}, {"times", -1}},
          nlohmann::json{{"path", "/api/preview.png"},
                         {"status", 200},
                         {"content_type", "text/html"},
                         {"body", "<html>maintenance</html>"},
                         {"times", -1}}}) {
        SCOPED_TRACE(fault.dump());
        service.clear_faults();
        service.inject_fault(fault);
        choose(box("pos"), QStringLiteral("top"));
        firePreviewTimer();
        ASSERT_TRUE(waitForRuns());
        EXPECT_TRUE(previewLabel()->isHidden());

        // Back to a working service, back to an image.
        service.clear_faults();
        choose(box("pos"), QStringLiteral("auto"));
        firePreviewTimer();
        ASSERT_TRUE(waitForRuns());
        EXPECT_FALSE(previewLabel()->isHidden());
    }
}

TEST_F(DockWithService, RecentShortsShowNewestFirstAndOpen) {
    const QString formatted = home + QStringLiteral("/Videos/Kestrune/formatted");
    // A folder whose name ends like a clip's, to check that only files are listed.
    QDir().mkpath(formatted + QStringLiteral("/folder.mp4"));
    // Read once, so that the ages set below are exact steps from the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Oldest first; names a URL would misread unless built from the path.
    const QStringList names{
        QStringLiteral("older clip.mp4"),
        QStringLiteral("Shorts #1 at 100% speed.mp4"),
        QString::fromUtf8("Überraschung – 日本 %20.mp4"),
        QStringLiteral("newest.MP4"),
    };
    std::vector<QString> paths;
    for (int index = 0; index < names.size(); ++index) {
        paths.push_back(formatted + QLatin1Char('/') + names[index]);
        writeFile(paths.back(), "not really a video");
        QFile file(paths.back());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // With four names, index 0 becomes 400 seconds old and index 3 becomes 100. Explicit times
        // are needed because files written in quick succession could share a timestamp. Qt can set
        // the time only while the file is open.
        ASSERT_TRUE(file.setFileTime(now.addSecs(-100 * (int(names.size()) - index)),
                                     QFileDevice::FileModificationTime));
    }
    writeFile(formatted + QStringLiteral("/downloading.mp4.part"), "x");
    writeFile(formatted + QStringLiteral("/newest.json"), "{}");

    makeDock();
    UrlRecorder desktop;
    dock->refreshRecent();
    ASSERT_TRUE(waitForRuns());

    QListWidget* list = recentList();
    // An equal count means that the folder, the partial download and the JSON file were left out,
    // and that the upper-case .MP4 was let in.
    ASSERT_EQ(list->count(), names.size());
    for (int row = 0; row < list->count(); ++row) {
        // The names run from oldest to newest and the rows the other way: row 0 is index 3, the
        // newest.
        const int index = int(names.size()) - 1 - row;
        SCOPED_TRACE(names[index].toStdString());
        EXPECT_EQ(list->item(row)->text(), names[index]);
        EXPECT_EQ(list->item(row)->toolTip(), paths[std::size_t(index)]);
        // Emitting the list's signal runs the dock's handler without a simulated mouse, so no row
        // has to be visible.
        emit list->itemDoubleClicked(list->item(row));
        ASSERT_EQ(desktop.opened.size(), row + 1);
        const QUrl url = desktop.opened.back();
        EXPECT_TRUE(url.isLocalFile());
        // Parsed as URL text, "#1 at 100% speed.mp4" would become a fragment and "%20" a space.
        // The comparison of toLocalFile with the path below catches the second.
        EXPECT_FALSE(url.hasFragment());
        EXPECT_FALSE(url.hasQuery());
        EXPECT_EQ(url.toLocalFile(), paths[std::size_t(index)]);
        EXPECT_TRUE(QFileInfo(url.toLocalFile()).isFile());
    }

    clickOpenFolder();
    // One URL for each clip opened above, and one more for the folder.
    ASSERT_EQ(desktop.opened.size(), names.size() + 1);
    EXPECT_EQ(desktop.opened.back().toLocalFile(), formatted);
}

TEST_F(DockWithService, AnEmptyOutputTreeShowsThePlaceholder) {
    makeDock();
    dock->refreshRecent();
    ASSERT_TRUE(waitForRuns());
    QListWidget* list = recentList();
    // The placeholder is itself an item, so an empty list counts 1, not 0.
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), "No clips yet");
    // The helper made the tree; the folder button opens it.
    UrlRecorder desktop;
    clickOpenFolder();
    ASSERT_EQ(desktop.opened.size(), 1);
    EXPECT_EQ(desktop.opened.front().toLocalFile(),
              home + QStringLiteral("/Videos/Kestrune/formatted"));
}

// The service down when a clip is made, then back: the parked clip becomes a
// Short with no other press, told like a new one.
TEST_F(DockWithService, AParkedClipBecomesAShortWithoutAnotherPress) {
    {
        const std::filesystem::path config =
            std::filesystem::path(home.toStdString()) / "config" / "Kestrune";
        std::filesystem::create_directories(config);
        kestrune::TokenStore(config / "device.json")
            .save(kestrune::json::parse(service.create_device().dump()));
    }
    const std::filesystem::path replay =
        std::filesystem::path(folder.filePath(QStringLiteral("replay.mp4")).toStdString());
    kestrune::testing::make_clip(replay, 3);
    service.inject_fault(
        {{"path", "/api/addon/clips"}, {"method", "POST"}, {"status", 503}, {"times", -1}});
    host.replayActive = true;
    makeDock();
    dock->setRetryIntervals(500, 60 * 60 * 1000);
    dock->refreshStatus();
    ASSERT_TRUE(waitUntil([this] { return child<QPushButton>("clipBtn")->isEnabled(); }, 15000));

    dock->clipThat();
    host.lastReplayFile = QString::fromStdString(replay.string());
    dock->onReplaySaved();
    ASSERT_TRUE(waitUntil(
        [this] { return statusText().startsWith(QStringLiteral("Offline: clip kept")); }, 30000))
        << statusText().toStdString();
    service.clear_faults();

    ASSERT_TRUE(waitUntil(
        [this] { return statusText().startsWith(QStringLiteral("Your Short is ready: ")); }, 60000))
        << statusText().toStdString();
    EXPECT_EQ(service.stats()["upload_total"], 1);
    const QString name = statusText().mid(QStringLiteral("Your Short is ready: ").size());
    EXPECT_TRUE(QFile::exists(home + QStringLiteral("/Videos/Kestrune/formatted/") + name))
        << name.toStdString();
}

} // namespace
