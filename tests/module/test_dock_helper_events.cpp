// What the dock does with the "preview" and "recent" events of its helper
// runs, and what it opens from the recent list. A shell script stands in for
// the helper and prints whatever the test put in "<command>.events".
#include "dock_fixture.hpp"
#include "url_recorder.hpp"

#include <QBrush>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

using kestrune::testing::caseName;
using kestrune::testing::DockFixture;
using kestrune::testing::UrlRecorder;

// Not a GoogleTest fixture itself, so that it can be combined both with TestWithParam and with
// plain Test. The constructor has the dock ready before a test body starts.
class HelperEvents : protected DockFixture {
  protected:
    HelperEvents() {
        const QString helper = folder.filePath(QStringLiteral("helper.sh"));
        // The script strips the leading "--" from its first argument and prints the file of that
        // name beside it: "--preview" reads "preview.events". Without such a file it prints
        // nothing, and it exits with 0 either way.
        writeFile(helper, "#!/bin/sh\n"
                          "events=\"$(dirname \"$0\")/${1#--}.events\"\n"
                          "[ -f \"$events\" ] && cat \"$events\"\n"
                          "exit 0\n");
        // The dock starts the script as a program, so it needs the execute permission.
        QFile(helper).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Set before makeDock(), so the dock has the script as its helper from the start.
        qputenv("KESTRUNE_HELPER", helper.toUtf8());
        makeDock();
        // The tests ask for previews themselves.
        previewTimer()->stop();
    }

    // The file stays in place, so later runs of the same command print the same events until it is
    // written again.
    void setEvents(const char* command, const QByteArray& lines) const {
        writeFile(folder.filePath(QString::fromUtf8(command) + QStringLiteral(".events")), lines);
    }

    // The size is part of the file name, so two images of the same size in one test share one
    // file.
    QString image(int width, int height, QImage::Format format = QImage::Format_RGB32) const {
        const QString path =
            folder.filePath(QStringLiteral("image-%1x%2.png").arg(width).arg(height));
        QImage picture(width, height, format);
        // A new QImage holds uninitialised pixels.
        picture.fill(0);
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(picture.save(path, "PNG"));
        return path;
    }

    // One preview run whose helper says `line`.
    void previewSays(const QByteArray& line) {
        // Written before the refresh, since the run reads it. The argument may contain line
        // breaks, which makes one run send several events. Waiting for the run to end means
        // callers can check the label at once.
        setEvents("preview", line + '\n');
        dock->refreshPreview();
        ASSERT_TRUE(waitForRuns());
    }

    QLabel* previewLabel() const { return child<QLabel>("preview"); }
};

// The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
QByteArray previewEvent(const QString& path) {
    return "{\"event\":\"preview\",\"path\":\"" + path.toUtf8() + "\"}";
}

// --- the preview --------------------------------------------------------------

struct ImageCase {
    const char* name;
    int width;
    int height;
    // The size of the scaled pixmap, not of the label.
    QSize shown;
};
void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name << ": " << c.width << "x" << c.height;
}

class PreviewImage : public ::testing::TestWithParam<ImageCase>, protected HelperEvents {};

TEST_P(PreviewImage, ShowsScaledToFit) {
    const ImageCase& c = GetParam();
    // isHidden() asks for the label's own hidden flag, so it works even if the dock's window is
    // never shown.
    EXPECT_TRUE(previewLabel()->isHidden());
    previewSays(previewEvent(image(c.width, c.height)));
    EXPECT_FALSE(previewLabel()->isHidden());
    EXPECT_EQ(previewLabel()->pixmap().size(), c.shown);
}

// The image is scaled to fit 160x284 with its proportions kept. For 270x480 the height decides:
// 284/480 gives a width of 159.75, cut to 159. For 640x100 the width decides and gives 160x25.
// Small images are enlarged, so 80x80 becomes 160x160.
INSTANTIATE_TEST_SUITE_P(Sizes, PreviewImage,
                         ::testing::Values(ImageCase{"short_shape", 270, 480, QSize(159, 284)},
                                           ImageCase{"wide", 640, 100, QSize(160, 25)},
                                           ImageCase{"tall", 100, 1000, QSize(28, 284)},
                                           ImageCase{"small_grows", 80, 80, QSize(160, 160)}),
                         caseName<ImageCase>);

struct HideCase {
    const char* name;
    QByteArray line; // "%TEXT%" stands for a file that is no image
};
void PrintTo(const HideCase& c, std::ostream* os) {
    *os << c.name << ": " << c.line.toStdString();
}

class PreviewGone : public ::testing::TestWithParam<HideCase>, protected HelperEvents {};

TEST_P(PreviewGone, HidesTheImage) {
    // An image is shown first, so that the label has something to hide. It starts out hidden and
    // would pass otherwise.
    previewSays(previewEvent(image(270, 480)));
    ASSERT_FALSE(previewLabel()->isHidden());

    const QString text = folder.filePath(QStringLiteral("not-an-image.png"));
    // The name ends in ".png", so only the content can give it away.
    writeFile(text, "<html><body>Service Unavailable</body></html>");
    // A valid image, so its size is the only reason to refuse it. At one bit per pixel it takes 4
    // MiB in memory, where 32 bits would take 128.
    const QString huge = image(8192, 4096, QImage::Format_Mono);
    // replace() changes the array in place and the parameter is const, hence the copy. A line
    // without a placeholder passes through unchanged.
    previewSays(QByteArray(GetParam().line)
                    .replace("%TEXT%", text.toUtf8())
                    .replace("%HUGE%", huge.toUtf8())
                    .replace("%GONE%", folder.filePath(QStringLiteral("gone.png")).toUtf8()));
    EXPECT_TRUE(previewLabel()->isHidden());
}

// Whatever the cause, the old image must go: an unusable "path" in the event and an unusable file
// behind a proper path end the same way.
INSTANTIATE_TEST_SUITE_P(
    Events, PreviewGone,
    ::testing::Values(HideCase{"null_path_after_a_failure",
                               R"({"event":"preview","path":null,"error":"offline"})"},
                      HideCase{"no_path", R"({"event":"preview"})"},
                      HideCase{"empty_path", R"({"event":"preview","path":""})"},
                      HideCase{"a_path_that_is_no_string", R"({"event":"preview","path":42})"},
                      HideCase{"a_file_that_is_no_image", R"({"event":"preview","path":"%TEXT%"})"},
                      HideCase{"a_file_that_is_gone", R"({"event":"preview","path":"%GONE%"})"},
                      HideCase{"an_image_too_large_to_be_a_preview",
                               R"({"event":"preview","path":"%HUGE%"})"}),
    caseName<HideCase>);

class DockEvents : public ::testing::Test, protected HelperEvents {
  protected:
    QListWidget* list() const { return recentList(); }

    // Works like previewSays(): the events are written first, and the run has ended when it
    // returns.
    void recentSays(const QByteArray& line) {
        setEvents("recent", line + '\n');
        dock->refreshRecent();
        ASSERT_TRUE(waitForRuns());
    }

    // Emits the signal directly instead of simulating a mouse, so it also reaches the dock for a
    // disabled row. The row must exist.
    void doubleClick(int row) const { emit list()->itemDoubleClicked(list()->item(row)); }

    QStringList texts() const {
        QStringList shown;
        for (int row = 0; row < list()->count(); ++row) {
            shown << list()->item(row)->text();
        }
        return shown;
    }

    // Collects the URLs the dock opens, in order, for the tests to compare.
    UrlRecorder desktop;
};

// The second run is still a "--preview" run, but its events have other names. The dock must go by
// the event's name, or the null "path" would hide the image.
TEST_F(DockEvents, OtherEventsLeaveThePreviewAlone) {
    previewSays(previewEvent(image(100, 1000)));
    previewSays(R"({"event":"log","path":null})"
                "\n"
                R"({"event":"recent","items":[]})");
    EXPECT_FALSE(previewLabel()->isHidden());
    EXPECT_EQ(previewLabel()->pixmap().size(), QSize(28, 284));
}

TEST_F(DockEvents, TheLastPreviewEventWins) {
    const QByteArray shown = previewEvent(image(640, 100));
    const QByteArray failed = R"({"event":"preview","path":null,"error":"timeout"})";
    // Both events come from one run and are handled in order: here the failure comes last and
    // hides the image, below the order is reversed.
    previewSays(shown + '\n' + failed);
    EXPECT_TRUE(previewLabel()->isHidden());
    previewSays(failed + '\n' + shown);
    EXPECT_FALSE(previewLabel()->isHidden());
    EXPECT_EQ(previewLabel()->pixmap().size(), QSize(160, 25));
}

// --- the recent list ------------------------------------------------------------

TEST_F(DockEvents, BeforeTheFirstListNothingOpens) {
    // Not even the placeholder is there yet. It appears only once a list without clips has
    // arrived.
    EXPECT_EQ(list()->count(), 0);
    clickOpenFolder();
    EXPECT_TRUE(desktop.opened.isEmpty());
}

TEST_F(DockEvents, ClipsShowInTheOrderSent) {
    // Neither the names nor the times are in ascending order together: b.mp4 with 20 comes before
    // a.mp4 with 30. Sorting by name or newest first would swap the rows.
    recentSays(R"({"event":"recent","folder":"/v/Kestrune/formatted","items":[)"
               R"({"name":"b.mp4","path":"/v/Kestrune/formatted/b.mp4","mtime":20},)"
               R"({"name":"a.mp4","path":"/v/Kestrune/formatted/a.mp4","mtime":30}]})");
    ASSERT_EQ(texts(), (QStringList{"b.mp4", "a.mp4"}));
    for (const int row : {0, 1}) {
        const QListWidgetItem* item = list()->item(row);
        const QString path = QStringLiteral("/v/Kestrune/formatted/") + item->text();
        // The path is kept in the item's user data, and a double click opens the file from there.
        EXPECT_EQ(item->data(Qt::UserRole).toString(), path);
        EXPECT_EQ(item->toolTip(), path);
        EXPECT_EQ(item->type(), int(QListWidgetItem::Type));
        EXPECT_TRUE(item->flags() & Qt::ItemIsEnabled);
    }

    doubleClick(1);
    clickOpenFolder();
    EXPECT_EQ(desktop.opened, (QList<QUrl>{QUrl::fromLocalFile("/v/Kestrune/formatted/a.mp4"),
                                           QUrl::fromLocalFile("/v/Kestrune/formatted")}));
}

TEST_F(DockEvents, NoClipsShowTheGreyPlaceholder) {
    // An empty array, no "items" at all and an object in place of the array all count as no clips.
    for (const QByteArray& line :
         {QByteArray(R"({"event":"recent","folder":"/v","items":[]})"),
          QByteArray(R"({"event":"recent","folder":"/v"})"),
          QByteArray(R"({"event":"recent","folder":"/v","items":{"name":"a.mp4"}})")}) {
        SCOPED_TRACE(line.toStdString());
        recentSays(line);
        // Still one row on the second and third pass, so placeholders don't pile up.
        ASSERT_EQ(list()->count(), 1);
        QListWidgetItem* placeholder = list()->item(0);
        EXPECT_EQ(placeholder->text(), "No clips yet");
        EXPECT_EQ(placeholder->flags(), Qt::NoItemFlags);
        EXPECT_EQ(placeholder->foreground(), QBrush(QColor(138, 144, 166, 255)));
        // Without a stored path the double click below has nothing to open.
        EXPECT_FALSE(placeholder->data(Qt::UserRole).isValid());
        doubleClick(0);
        EXPECT_TRUE(desktop.opened.isEmpty());
    }
}

// The row count goes from 3 to 1, then to the placeholder and back to a clip, so the placeholder
// must be cleared like any other row.
TEST_F(DockEvents, ANewListReplacesTheOldOne) {
    recentSays(R"({"event":"recent","folder":"/v","items":[)"
               R"({"name":"1.mp4","path":"/v/1.mp4"},{"name":"2.mp4","path":"/v/2.mp4"},)"
               R"({"name":"3.mp4","path":"/v/3.mp4"}]})");
    ASSERT_EQ(list()->count(), 3);
    recentSays(R"({"event":"recent","folder":"/w","items":[{"name":"4.mp4","path":"/w/4.mp4"}]})");
    EXPECT_EQ(texts(), QStringList{"4.mp4"});
    recentSays(R"({"event":"recent","folder":"/w","items":[]})");
    EXPECT_EQ(texts(), QStringList{"No clips yet"});
    recentSays(R"({"event":"recent","folder":"/w","items":[{"name":"5.mp4","path":"/w/5.mp4"}]})");
    EXPECT_EQ(texts(), QStringList{"5.mp4"});
}

TEST_F(DockEvents, OddItemsAndAMissingFolder) {
    recentSays(R"({"event":"recent","folder":"/v","items":[{"name":"a.mp4","path":"/v/a.mp4"}]})");
    // No "folder" forgets the old one; items without a path open nothing.
    recentSays(R"({"event":"recent","items":[{"name":"no path"},"text",{"path":"/v/x.mp4"}]})");
    // Each entry keeps its row, even the bare string, and a missing name leaves the text empty.
    EXPECT_EQ(texts(), (QStringList{"no path", "", ""}));
    // The folder "/v" from the first list must be forgotten by now, so this opens nothing.
    clickOpenFolder();
    doubleClick(0);
    doubleClick(1);
    EXPECT_TRUE(desktop.opened.isEmpty());
    // The third item has a path but no name, and the path alone is enough to open it.
    doubleClick(2);
    EXPECT_EQ(desktop.opened, QList<QUrl>{QUrl::fromLocalFile("/v/x.mp4")});
    // Other events are not lists.
    recentSays(R"({"event":"error","error":"Nope.","items":[]})");
    // The "items" array of an error event is ignored, so the three rows stay.
    EXPECT_EQ(list()->count(), 3);
}

} // namespace
