// The chat command section with the real helper and the local reference
// service: settings saved and read back, the consent page approved in
// headless Chromium, and a moderator's trigger turned into a clip.
#include "chat_section.hpp"
#include "dock/kestrune_dock.hpp"
#include "helper_process.hpp"
#include "kestrune/process.hpp"
#include "printing.hpp"
#include "ref_service.hpp"
#include "stand_in_host.hpp"
#include "wait_until.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using kestrune::testing::ChatSection;
using kestrune::testing::RefService;
using kestrune::testing::StandInHost;
using kestrune::testing::waitUntil;

class DockChatService : public ::testing::Test {
  protected:
    // The device must exist before the helper is linked with its record, and all of it must be in
    // place before makeDock(), which is why tests call that themselves.
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        const nlohmann::json record = svc.create_device();
        token = record["device_token"].get<std::string>();
        kestrune::testing::link_helper(home.path().toStdString(),
                                       kestrune::json::parse(record.dump()));
        // The dock's helpers inherit this environment.
        qputenv("HOME", home.path().toUtf8());
        // These variables belong to the whole test process and outlive the test; the next SetUp
        // overwrites them with its own folder and service address.
        qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
        qputenv("KESTRUNE_API", QByteArray::fromStdString(svc.url()));
        qputenv("KESTRUNE_HELPER", QByteArray::fromStdString(kestrune::testing::kestrune_binary()));
        host.replayActive = true;
    }

    // May be called again for a second dock in the same test; chat has to be rebuilt with it,
    // since it wraps one particular dock.
    void makeDock() {
        dock = std::make_unique<KestruneDock>(host);
        chat = std::make_unique<ChatSection>(*dock);
        ASSERT_TRUE(chat->complete());
    }

    // Relies on saveChat having put "Saving…" in the label by the time invokeMethod returns. Any
    // other text ends the wait, an error message included, so callers check the label afterwards.
    void save() {
        ASSERT_TRUE(QMetaObject::invokeMethod(dock.get(), "saveChat"));
        ASSERT_TRUE(waitUntil([this] {
            return chat->label->text() != QString::fromUtf8("Saving…");
        })) << "the save was not answered";
    }

    // What the service keeps for the account.
    nlohmann::json serviceChat() const {
        return svc.authed("GET", "/api/addon/chat-command", token).json();
    }

    QString consentText() const {
        return QStringLiteral("One more step: <a href=\"%1/consent\">allow Kestrune to read your "
                              "Twitch chat</a>. It switches on by itself afterwards.")
            .arg(QString::fromStdString(svc.url()));
    }

    RefService svc;
    QTemporaryDir home;
    std::string token;
    StandInHost host;
    std::unique_ptr<KestruneDock> dock;
    std::unique_ptr<ChatSection> chat;
};

TEST_F(DockChatService, SavedSettingsAreKeptAndReadBack) {
    makeDock();
    chat->enabledBox->setChecked(true);
    // The blanks around the command are deliberate: the service is expected to hold "!kestrel"
    // without them.
    chat->commandEdit->setText(QStringLiteral(" !kestrel "));
    chat->cooldownSpin->setValue(120);
    chat->capSpin->setValue(0);
    save();
    EXPECT_EQ(chat->label->text(), consentText());
    const nlohmann::json stored = serviceChat();
    EXPECT_EQ(stored["command"], "!kestrel");
    EXPECT_EQ(stored["enabled"], true);
    EXPECT_EQ(stored["cooldown_s"], 120);
    EXPECT_EQ(stored["per_stream_cap"], 0);

    // A new dock reads them once its account status says linked.
    makeDock();
    // The new dock starts with the built-in command, so "!kestrel" further down can only have come
    // from the service.
    EXPECT_EQ(chat->commandEdit->text(), "!onyx");
    ASSERT_TRUE(waitUntil([this] { return chat->commandEdit->text() == "!kestrel"; }))
        << "the chat settings were not read: " << chat->label->text().toStdString();
    EXPECT_TRUE(chat->enabledBox->isChecked());
    // text() includes the suffix and the wording for special values, so 120 reads "120 s" and the
    // stored 0 reads "No cap".
    EXPECT_EQ(chat->cooldownSpin->text(), "120 s");
    EXPECT_EQ(chat->capSpin->text(), "No cap");
    EXPECT_EQ(chat->label->text(), consentText());
    // Enabled alone does not start polling; without consent there is nothing to poll for.
    EXPECT_FALSE(chat->pollTimer->isActive());
}

TEST_F(DockChatService, ConsentInTheBrowserThenAModeratorsTriggerMakesAClip) {
    const std::filesystem::path driver = KESTRUNE_E2E_LINK_DIR;
    if (!std::filesystem::exists(driver / "node_modules" / "playwright-core")) {
        GTEST_SKIP() << "playwright-core is not installed; run `npm ci` in " << driver.string();
    }
    svc.admin("POST", "/admin/chat", {{"command", "!kestrel"}, {"enabled", true}});
    makeDock();
    ASSERT_TRUE(waitUntil([this] { return chat->label->text() == consentText(); }))
        << chat->label->text().toStdString();
    EXPECT_FALSE(chat->pollTimer->isActive());

    // The address is taken from the label, so the browser opens the very link a user would click.
    const QRegularExpressionMatch link =
        QRegularExpression(QStringLiteral("href=\"([^\"]+)\"")).match(chat->label->text());
    ASSERT_TRUE(link.hasMatch());
    kestrune::RunOptions options;
    options.timeout = std::chrono::seconds(120);
    const auto browser = kestrune::run_hidden(
        {"node", (driver / "consent.mjs").string(), link.captured(1).toStdString()}, options);
    ASSERT_EQ(browser.exit_code, 0) << browser.out << browser.err;
    EXPECT_EQ(serviceChat()["granted"], true);

    // The dock learns of the consent with the next chat event.
    save();
    EXPECT_EQ(chat->label->text(), "On: mods can type <b>!kestrel</b> (0 used this stream).");
    EXPECT_TRUE(chat->pollTimer->isActive());
    EXPECT_EQ(chat->pollTimer->interval(), 5000);

    // Both triggers are posted before the wait begins, so that a single poll can deliver them
    // together. The status then names the later one, mod_bob.
    svc.admin("POST", "/admin/triggers", {{"by", "mod_anna"}});
    svc.admin("POST", "/admin/triggers", {{"by", "mod_bob"}});
    const int savesBefore = host.replaySaves;
    ASSERT_TRUE(waitUntil([this] {
        return chat->statusLine->text() == "Clipped from chat by @mod_bob.";
    })) << chat->statusLine->text().toStdString();
    // Two triggers in one answer: one clip.
    EXPECT_EQ(host.replaySaves, savesBefore + 1);
}

} // namespace
