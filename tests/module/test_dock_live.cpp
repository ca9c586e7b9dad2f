// Clips while OBS streams: the gentle rate's default from the stream's
// bitrate, the helper arguments each "While live" choice gives a clip and a
// retry pass, the choice kept in settings.json, and the kept clips' pass once
// the stream stops.
#include "dock/live_upload.hpp"
#include "scripted_dock.hpp"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSpinBox>
#include <gtest/gtest.h>

namespace {

using kestrune::WhileLive;
using kestrune::testing::ScriptedDock;

TEST(LiveUpload, GentleRateIsHalfTheStreamsBitrateAndNeverUnderTheFloor) {
    struct Case {
        std::optional<std::int64_t> stream;
        std::int64_t chosen;
        std::int64_t expected;
    };
    const Case cases[] = {
        {6000, 0, 3000},        // half the stream's video bitrate
        {2500, 0, 1250},        // OBS's default stream bitrate
        {1001, 0, 500},         // half is under the floor
        {800, 0, 500},          //
        {std::nullopt, 0, 500}, // OBS gives none: the gentlest
        {0, 0, 500},            // not a bitrate
        {-4000, 0, 500},        //
        {5000000, 0, 500},      // no stream is set to 5 Gbit/s: a damaged profile
        {6000, 1200, 1200},     // the streamer's own rate wins
        {6000, 100, 500},       // ... but not under the floor
        {6000, 250000, 100000}, // ... nor past the top of its box
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrune::gentleUploadKbps(c.stream, c.chosen), c.expected)
            << (c.stream ? *c.stream : -1) << " / " << c.chosen;
    }
}

TEST(LiveUpload, RatesReadAsAPersonWouldSayThem) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {500, "500 kbit/s"}, {999, "999 kbit/s"},  {1000, "1 Mbit/s"},  {1250, "1.3 Mbit/s"},
        {3000, "3 Mbit/s"},  {2949, "2.9 Mbit/s"}, {9960, "10 Mbit/s"}, {100000, "100 Mbit/s"},
    };
    for (const auto& [kbps, text] : cases) {
        EXPECT_EQ(kestrune::rateText(kbps).toStdString(), text) << kbps;
    }
}

TEST(LiveUpload, ChoiceKeysRoundTripAndAnUnknownOneIsGentle) {
    for (const WhileLive choice :
         {WhileLive::gentle, WhileLive::afterStream, WhileLive::fullSpeed}) {
        EXPECT_EQ(kestrune::whileLiveFromKey(kestrune::whileLiveKey(choice)), choice);
    }
    EXPECT_EQ(kestrune::whileLiveFromKey(QStringLiteral("turbo")), WhileLive::gentle);
    EXPECT_EQ(kestrune::whileLiveFromKey(QString()), WhileLive::gentle);
}

class DockLive : public ::testing::Test {
  protected:
    void SetUp() override {
        t.host.replayActive = true;
        t.dock->setRetryIntervals(60 * 60 * 1000, 60 * 60 * 1000);
        t.dock->usePressClock([this] { return pressMs; });
        ASSERT_TRUE(t.link());
        // The dock's own first status run (1.5 s after it was built) and its
        // first retry pass once linked, so neither lands inside a case.
        ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.runsOf("--status").size() == 2; }));
        ASSERT_TRUE(ScriptedDock::spinUntil([&] { return !t.runsOf("--retry").empty(); }));
        ScriptedDock::spinFor(200);
    }

    void choose(WhileLive choice) {
        QComboBox* box = t.box("whileLive");
        box->setCurrentIndex(box->findData(kestrune::whileLiveKey(choice)));
    }

    // One press and OBS's saved event; gives the "--process" run's arguments.
    QString clip() {
        const qsizetype before = t.runsOf("--process").size();
        pressMs += 10000; // never a repeat of the last press
        t.dock->clipThat();
        t.host.lastReplayFile = QStringLiteral("/r/replay-%1.mkv").arg(before);
        t.dock->onReplaySaved();
        EXPECT_TRUE(ScriptedDock::spinUntil([&] { return t.runsOf("--process").size() > before; }));
        const QStringList runs = t.runsOf("--process");
        return runs.isEmpty() ? QString() : runs.last();
    }

    ScriptedDock t;
    std::int64_t pressMs = 0;
};

TEST_F(DockLive, EachChoiceGivesTheClipItsArgumentsAndSaysWhichApplies) {
    struct Case {
        const char* name;
        WhileLive choice;
        bool streaming;
        const char* tail; // what the "--process" run ends with after its choices
        const char* status;
    };
    const Case cases[] = {
        {"gentle, live", WhileLive::gentle, true, "--upload-kbps 3000 --live",
         "Uploading gently while you're live (3 Mbit/s)…"},
        {"after the stream, live", WhileLive::afterStream, true, "--keep-for-later --live",
         "Saving the clip to upload after your stream…"},
        {"full speed, live", WhileLive::fullSpeed, true, "--caption-position auto",
         "Clip saved. Making your Short (about 1–3 min)…"},
        {"gentle, offline", WhileLive::gentle, false, "--caption-position auto",
         "Clip saved. Making your Short (about 1–3 min)…"},
        {"after the stream, offline", WhileLive::afterStream, false, "--caption-position auto",
         "Clip saved. Making your Short (about 1–3 min)…"},
    };
    t.host.streamKbps = 6000;
    for (const Case& c : cases) {
        choose(c.choice);
        t.host.streaming = c.streaming;
        const QString run = clip();
        EXPECT_TRUE(run.endsWith(QString::fromUtf8(c.tail))) << c.name << ": " << run.toStdString();
        EXPECT_EQ(t.statusText().toStdString(), c.status) << c.name;
    }
}

TEST_F(DockLive, ChoiceAndRateAreKeptInSettingsForTheNextDock) {
    t.dock.reset();
    t.host.configFolder = t.folder.filePath(QStringLiteral("config"));
    QDir().mkpath(t.host.configFolder);
    t.dock = std::make_unique<KestruneDock>(t.host);
    choose(WhileLive::afterStream);
    t.child<QSpinBox>("liveRate")->setValue(1800);
    emit t.child<QSpinBox>("liveRate")->editingFinished();

    QFile file(t.host.configFolder + QStringLiteral("/settings.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject saved = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(saved.value(QStringLiteral("while_live")).toString(), QStringLiteral("after_stream"));
    EXPECT_EQ(saved.value(QStringLiteral("live_upload_kbps")).toInt(), 1800);

    t.dock = std::make_unique<KestruneDock>(t.host);
    EXPECT_EQ(t.box("whileLive")->currentData().toString(), QStringLiteral("after_stream"));
    EXPECT_EQ(t.child<QSpinBox>("liveRate")->value(), 1800);
    EXPECT_FALSE(t.child<QSpinBox>("liveRate")->isEnabled()) << "the rate is for gentle uploads";
}

TEST_F(DockLive, KeptClipsWaitForTheStreamToStopThenUploadWithoutAPress) {
    choose(WhileLive::afterStream);
    t.host.streaming = true;
    t.reply(QStringLiteral("--process"),
            QStringLiteral(R"({"event":"pending","raw":"/r/a_raw.mp4",)"
                           R"("pending":"/p/a_raw.mp4.json","kept_for_later":true})"));
    (void)clip();
    ASSERT_TRUE(ScriptedDock::spinUntil([&] {
        return t.statusText() == QStringLiteral("Clip kept; it uploads when your stream ends.");
    })) << t.statusText().toStdString();
    EXPECT_FALSE(t.statusIsError());

    // While live, no pass runs under "after the stream", whatever cues one.
    const qsizetype before = t.runsOf("--retry").size();
    t.dock->retryParked();
    ScriptedDock::spinFor(500);
    EXPECT_EQ(t.runsOf("--retry").size(), before);

    // Gentle while live: the pass is capped and leaves kept clips parked.
    choose(WhileLive::gentle);
    t.host.streamKbps = 2500;
    t.dock->retryParked();
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.runsOf("--retry").size() > before; }));
    EXPECT_EQ(t.runsOf("--retry").last(), QStringLiteral("--retry --upload-kbps 1250 --live"));

    // The stream stops: one plain pass, and the Short it brings is told.
    t.reply(QStringLiteral("--retry"),
            QStringLiteral(R"({"event":"retried","results":[{"event":"done",)"
                           R"("raw":"/r/a_raw.mp4","formatted":["/f/a_Kestrune.mp4"]}],)"
                           R"("waiting":0})"));
    ScriptedDock::spinFor(300);
    const qsizetype live = t.runsOf("--retry").size();
    t.host.streaming = false;
    t.dock->onStreamingStopped();
    EXPECT_EQ(t.statusText(),
              QString::fromUtf8("Stream ended. Uploading the clips kept during it…"));
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.runsOf("--retry").size() > live; }));
    EXPECT_EQ(t.runsOf("--retry").last(), QStringLiteral("--retry"));
    EXPECT_TRUE(ScriptedDock::spinUntil([&] {
        return t.statusText() == QStringLiteral("Your Short is ready: a_Kestrune.mp4");
    })) << t.statusText().toStdString();
}

TEST_F(DockLive, AClipKeptAsTheStreamEndsUploadsWithoutWaitingForTheNextPass) {
    choose(WhileLive::afterStream);
    t.host.streaming = true;
    // The stream stops while the helper is still keeping the clip.
    t.reply(QStringLiteral("--process"),
            QStringLiteral(R"({"event":"pending","raw":"/r/b_raw.mp4",)"
                           R"("pending":"/p/b_raw.mp4.json","kept_for_later":true})"),
            1);
    const qsizetype before = t.runsOf("--retry").size();
    (void)clip();
    t.host.streaming = false;
    t.dock->onStreamingStopped();
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.runsOf("--retry").size() > before; }));
    ASSERT_TRUE(ScriptedDock::spinUntil([&] {
        return t.statusText() ==
               QString::fromUtf8("Stream ended. Uploading the clips kept during it…");
    })) << t.statusText().toStdString();
    EXPECT_TRUE(ScriptedDock::spinUntil([&] { return t.runsOf("--retry").size() > before + 1; }))
        << "a second pass once the kept clip's run has ended";
}
} // namespace
