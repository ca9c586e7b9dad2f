/*
 * Drives Linker against a local reference service, mostly on fake time, and compares the exact
 * sleeps, polls, shown codes and opened pages. `make` wires callbacks that record what the Linker
 * does; a test can add its own `on_change` to cancel, deny or approve at a chosen moment. Some
 * tests follow a single code through `_poll`, others the whole cycle of replaced codes through
 * `run` or `start_background`. Sleeps come before polls, so the hook after a sleep decides what
 * the next poll meets.
 */
#include "link_fixture.hpp"
#include "linking/linker.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

namespace linktest {
namespace {

using kestrune::linking::Linker;
using kestrune::linking::LinkerOptions;

class LinkerTest : public LinkTest {
  protected:
    // A Linker on fake time that records what it opens, tells and shows.
    Linker make(const std::string& api, LinkerOptions options = {}, bool fake_time = true) {
        // A sleep or clock supplied by the test wins. With `fake_time` false both stay unset and
        // the Linker keeps its own.
        if (fake_time && !options.sleep) {
            options.sleep = time_.sleep();
        }
        if (fake_time && !options.clock) {
            options.clock = time_.clock();
        }
        // The test's callback is taken out before `on_change` is replaced, and the wrapper records
        // first. A callback can therefore use `shown_.size()` to tell which change it is handling.
        auto user_change = std::move(options.on_change);
        options.on_change = [this, user_change] {
            shown_.push_back(linker_->current().code);
            if (user_change) {
                user_change();
            }
        };
        options.on_done = [this](const json& record) { done_.push_back(record); };
        linker_.emplace(
            client(api), name_,
            [this](const std::string& url) {
                // The opener may run on the background thread or, when `start_background` reopens
                // the page, on the test's thread, so the list needs a lock. `shown_` has none:
                // with a background run the test's thread reads it only after `get()`.
                const std::lock_guard lock(opened_mutex_);
                opened_.push_back(url);
            },
            [this](const std::string& text) { notices_.push_back(text); }, std::move(options));
        // This returns a copy, while `on_change` and the tests' callbacks use `linker_`. Copies
        // must share their state, or a code issued by running the copy would not show up in
        // `linker_->current()`.
        return *linker_;
    }
    Linker make(LinkerOptions options = {}) { return make(svc_.url(), std::move(options)); }

    json start_code() const { return client().link_start("test"); }

    std::vector<std::string> opened() {
        const std::lock_guard lock(opened_mutex_);
        return opened_;
    }

    // Read by `make`, so a test that wants another name must set it before that call.
    std::string name_ = "OBS on test";
    std::optional<Linker> linker_;
    std::vector<std::optional<std::string>> shown_;
    std::vector<json> done_;
    std::vector<std::string> notices_;
    std::mutex opened_mutex_;
    std::vector<std::string> opened_;
};

TEST_F(LinkerTest, FailedStartsBackOffThenGiveUp) {
    struct Case {
        const char* label;
        bool service_refuses; // else nothing listens at all
    };
    for (const Case& c : {Case{"service error", true}, Case{"network error", false}}) {
        SCOPED_TRACE(c.label);
        time_ = FakeTime{};
        shown_.clear();
        svc_.clear_faults();
        // The counters are zeroed so that the eight requests below belong to this round alone.
        svc_.admin("DELETE", "/admin/stats");
        if (c.service_refuses) {
            svc_.inject_fault({{"path", "/api/device/start"}, {"status", 503}, {"times", -1}});
        }
        Linker linker = make(c.service_refuses ? svc_.url() : dead_api);

        EXPECT_EQ(linker.run(), std::nullopt);
        // The wait doubles from 5 and stops at 60: 80 would follow 40 but is cut. There are eight
        // sleeps for eight attempts, so the last failure is followed by a wait too.
        EXPECT_EQ(time_.sleeps, (std::vector<double>{5, 10, 20, 40, 60, 60, 60, 60}));
        // Failed starts count as codes although none was issued, which is what ends the run after
        // eight.
        EXPECT_EQ(linker.codes(), 8);
        EXPECT_FALSE(linker.active());
        // on_change only saw the (absent) code vanish at the end.
        EXPECT_EQ(shown_, (std::vector<std::optional<std::string>>{std::nullopt}));
        EXPECT_TRUE(opened().empty());
        if (c.service_refuses) {
            EXPECT_EQ(requests("POST /api/device/start"), 8);
        }
    }
}

// Each row lists one sleep more than replies, because the interval chosen after the last reply
// shows only in the sleep that follows it. For example, two network failures and a pending reply
// give 5, 10, 20 and then 5 again. From 50, slow_down gives 55, 60 and 60, whereas `link_wait` has
// no such ceiling.
TEST_F(LinkerTest, PollIntervalFollowsTheReplies) {
    struct Case {
        const char* label;
        json config;
        std::vector<std::string> replies;
        std::vector<double> sleeps; // the last one shows the interval after the last reply
    };
    const Case cases[] = {
        {"an interval of 2 is raised to 5",
         {{"device_interval", 2}},
         {"pending", "pending"},
         {5, 5, 5}},
        {"an interval of 10 is used as it comes",
         {{"device_interval", 10}},
         {"pending", "pending"},
         {10, 10, 10}},
        {"network failures double, pending resets",
         {},
         {"network", "network", "pending"},
         {5, 10, 20, 5}},
        {"slow_down adds 5 each time",
         {},
         {"slow_down", "slow_down", "slow_down"},
         {5, 10, 15, 20}},
        {"slow_down stops at 60",
         {{"device_interval", 50}},
         {"slow_down", "slow_down", "slow_down"},
         {50, 55, 60, 60}},
        {"overload doubles up to 60",
         {},
         {"503", "429", "500", "502", "503"},
         {5, 10, 20, 40, 60, 60}},
        {"pending undoes overload back-off", {}, {"503", "503", "pending"}, {5, 10, 20, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        svc_.clear_faults();
        json config{{"device_interval", 5}};
        if (c.config.is_object()) {
            config.update(c.config);
        }
        svc_.configure(config);
        const json start = start_code();
        svc_.admin("DELETE", "/admin/stats");
        script_polls(c.replies);
        time_ = FakeTime{};
        Linker linker = make();
        // Cancelling after the last expected sleep stops the run before another poll, so the poll
        // count equals the number of scripted replies. The hook is set after `time_` is reset,
        // which would otherwise erase it.
        time_.after_sleep = [&] {
            if (time_.sleeps.size() == c.sleeps.size()) {
                linker.cancel();
            }
        };

        EXPECT_EQ(linker._poll(start), std::nullopt);
        EXPECT_EQ(time_.sleeps, c.sleeps);
        EXPECT_EQ(polls(), static_cast<int>(c.replies.size()));
    }
}

// These replies are final for the code: one sleep, one poll, no back-off. A 403 ends it where 429
// and 5xx only slow the polling, and so does a 200 whose body cannot be parsed.
TEST_F(LinkerTest, RefusedOrUnusableRepliesEndTheCode) {
    struct Case {
        const char* label;
        std::function<void(json& start)> arrange;
    };
    const Case cases[] = {
        {"the service lets the code expire",
         [&](json&) {
             svc_.admin("POST", "/admin/clock", {{"advance_s", 1000}});
         }},
        {"the user denies the device",
         [&](json& start) {
             svc_.admin("POST", "/admin/deny", {{"user_code", start["user_code"]}});
         }},
        {"the service does not know the code", [](json& start) { start["device_code"] = "nope"; }},
        {"an injected expired_token", [&](json&) { script_polls({"expired_token"}); }},
        {"an injected access_denied", [&](json&) { script_polls({"access_denied"}); }},
        {"a 403 without a body", [&](json&) { script_polls({"403"}); }},
        {"a success reply that is not JSON", [&](json&) { script_polls({"not json"}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        svc_.clear_faults();
        // Each row gets a code of its own, since `arrange` may deny it, let it expire or change
        // its device code. The code is issued after the previous row moved the service's clock, so
        // that jump does not age it.
        json start = start_code();
        c.arrange(start);
        svc_.admin("DELETE", "/admin/stats");
        time_ = FakeTime{};
        Linker linker = make();

        EXPECT_EQ(linker._poll(start), std::nullopt);
        EXPECT_EQ(time_.sleeps, std::vector<double>{5});
        EXPECT_EQ(polls(), 1);
        EXPECT_FALSE(client().linked());
        EXPECT_TRUE(notices_.empty());
        EXPECT_TRUE(done_.empty());
    }
}

TEST_F(LinkerTest, ApprovedCodeIsSavedAndAnnounced) {
    const json start = start_code();
    // Approved before the first poll, so `_poll` succeeds at once and has to save, notify and call
    // `on_done` by itself, without `run`.
    svc_.admin("POST", "/admin/approve",
               {{"user_code", start["user_code"]}, {"login", "night_owl"}});
    Linker linker = make();

    const auto record = linker._poll(start);

    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["login"], "night_owl");
    const auto saved = client().linked();
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["device_token"], (*record)["device_token"]);
    EXPECT_EQ(notices_, std::vector<std::string>{
                            "You're connected as @night_owl. Press your hotkey to clip!"});
    ASSERT_EQ(done_.size(), 1U);
    EXPECT_EQ(done_[0]["device_id"], (*record)["device_id"]);
}

TEST_F(LinkerTest, ExpiredCodeIsReplacedAtOnceWithoutOpeningTheBrowserAgain) {
    std::vector<double> shown_at;
    LinkerOptions options;
    options.on_change = [&] {
        shown_at.push_back(time_.now);
        if (shown_.size() == 2) {
            // Called from inside `run`, on the same thread, so `cancel` must work while a change
            // is being reported. The second code is then neither slept on nor polled.
            linker_->cancel(); // the second code is all this test needs
        }
    };
    Linker linker = make(std::move(options));

    EXPECT_EQ(linker.run(), std::nullopt);

    // The first code (900 s) is polled every 5 s until 895 s after it was issued.
    ASSERT_EQ(shown_.size(), 3U);
    EXPECT_NE(shown_[0], shown_[1]);
    EXPECT_EQ(shown_[2], std::nullopt);
    EXPECT_EQ(polls(), 179);
    // 179 polls at 5 s make 895 s. Another sleep would end at 900, when the code expires, so a new
    // code is requested instead.
    EXPECT_EQ(shown_at[1] - shown_at[0], 895);
    // The parentheses matter: this is 179 entries of 5, where braces would make a list of two.
    // Exactly 179 also means there was no pause before the replacement.
    EXPECT_EQ(time_.sleeps, std::vector<double>(179, 5));
    // Only the first page was opened; the second code is offered through `url`.
    ASSERT_EQ(opened().size(), 1U);
    EXPECT_NE(opened()[0].find(*shown_[0]), std::string::npos);
    EXPECT_EQ(requests("POST /api/device/start"), 2);
}

TEST_F(LinkerTest, DeniedCodeIsFollowedByANewOneThatLinks) {
    name_ = "Stüdio " + std::string(70, 'x'); // longer than the service is sent
    LinkerOptions options;
    options.on_change = [&] {
        // The final change reports that no code is left, so there is nothing to deny or approve.
        const auto code = linker_->code();
        if (!code) {
            return;
        }
        svc_.admin("POST", shown_.size() == 1 ? "/admin/deny" : "/admin/approve",
                   {{"user_code", *code}});
    };
    Linker linker = make(std::move(options));

    const auto record = linker.run();

    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["login"], "streamer");
    EXPECT_EQ(linker.codes(), 2);
    EXPECT_FALSE(linker.active());
    EXPECT_EQ(linker.current().code, std::nullopt);
    EXPECT_EQ(linker.current().url, std::nullopt);
    EXPECT_EQ(shown_.size(), 3U);
    EXPECT_EQ(opened().size(), 1U);
    EXPECT_TRUE(linker.opened());
    EXPECT_TRUE(client().linked());
    for (const auto& code : svc_.admin("GET", "/admin/codes")["codes"]) {
        // The name is cut to 60 characters, not bytes: "Stüdio " is 7 characters but 8 bytes in
        // UTF-8, and 7 + 53 = 60. Counting bytes would leave only 52 of the x's.
        EXPECT_EQ(code["name"], "Stüdio " + std::string(53, 'x'));
    }
}

// Blocks every sleep of a background run until the test lets it go on.
class Gate {
  public:
    // Announces the sleeper before blocking. Once the gate is open, later sleeps pass straight
    // through.
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // Returns at once if a sleeper came earlier, because `waiting_` is never lowered and no
    // wake-up can be missed.
    void wait_for_sleeper() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return waiting_ > 0; });
    }
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        // Both kinds of waiter share one condition variable, so all are woken and each checks its
        // own condition.
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST_F(LinkerTest, BackgroundRunReopensInsteadOfStartingTwice) {
    Gate gate;
    LinkerOptions options;
    // This sleep does not move the fake clock, so the code cannot run out while the gate is shut.
    options.sleep = [&gate](double) { gate.wait(); };
    Linker linker = make(std::move(options));

    const auto run = linker.start_background();
    ASSERT_TRUE(run);
    gate.wait_for_sleeper(); // the code is shown and its page opened

    EXPECT_TRUE(linker.active());
    const auto shown = linker.current();
    ASSERT_TRUE(shown.code);
    ASSERT_TRUE(shown.url);
    EXPECT_NE(shown.url->find(*shown.code), std::string::npos);
    // While a run is active the call yields no second run; it opens the current page again, hence
    // the same address twice below.
    EXPECT_FALSE(linker.start_background());
    EXPECT_EQ(opened(), (std::vector<std::string>{*shown.url, *shown.url}));

    // Approve before opening the gate, so that the first poll already finds the approval.
    svc_.admin("POST", "/admin/approve", {{"user_code", *shown.code}});
    gate.open();
    const auto record = run->get();

    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["login"], "streamer");
    EXPECT_FALSE(linker.active());
    EXPECT_EQ(linker.code(), std::nullopt);
    EXPECT_EQ(requests("POST /api/device/start"), 1);
}

TEST_F(LinkerTest, CancelEndsABackgroundRunThatIsSleeping) {
    std::promise<void> code_shown;
    LinkerOptions options;
    options.on_change = [&] {
        // `on_change` fires again when the code is withdrawn, and setting a promise twice throws.
        if (shown_.size() == 1) {
            code_shown.set_value();
        }
    };
    // Real time: the run sleeps 5 s before its first poll unless cancel() wakes it.
    Linker linker = make(svc_.url(), std::move(options), false);

    const auto run = linker.start_background();
    ASSERT_TRUE(run);
    code_shown.get_future().wait();
    linker.cancel();

    // `get()` waits for the run to finish, which makes the state and `shown_` below settled when
    // they are read.
    EXPECT_EQ(run->get(), std::nullopt);
    EXPECT_TRUE(linker.cancelled());
    EXPECT_FALSE(linker.active());
    EXPECT_EQ(linker.codes(), 1);
    EXPECT_EQ(shown_.back(), std::nullopt);
}

} // namespace
} // namespace linktest
