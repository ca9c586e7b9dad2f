// What the linking tests share: a reference service, a device store in a
// temporary folder, and a clock and sleep under the test's control.
#pragma once

#include "kestrune/client.hpp"
#include "ref_service.hpp"
#include "temp_dir.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace linktest {

using kestrune::json;

// Sleeping only moves the clock, so minutes of back-off pass at once.
struct FakeTime {
    double now = 1000;
    std::vector<double> sleeps;
    std::function<void()> after_sleep; // runs after each sleep

    kestrune::SleepFn sleep() {
        return [this](double seconds) {
            sleeps.push_back(seconds);
            now += seconds;
            if (after_sleep) {
                after_sleep();
            }
        };
    }
    kestrune::ClockFn clock() {
        return [this] { return now; };
    }
};

// Nothing listens here: every request is refused.
inline const std::string dead_api = "http://127.0.0.1:1";

class LinkTest : public ::testing::Test {
  protected:
    kestrune::Kestrune client(const std::string& api) const {
        kestrune::Kestrune::Options options;
        options.api = api;
        options.store = kestrune::TokenStore(dir_ / "device.json");
        options.root = dir_.path();
        options.log = [this](const std::string& line) { log_.push_back(line); };
        return kestrune::Kestrune(options);
    }
    kestrune::Kestrune client() const { return client(svc_.url()); }

    // How many requests the service saw for "METHOD /path".
    int requests(const std::string& key) const {
        const json counts = svc_.stats()["requests"];
        return counts.contains(key) ? counts[key].get<int>() : 0;
    }
    int polls() const { return requests("POST /api/device/poll"); }

    // Replies for the next polls in order: "pending" lets the service answer
    // itself, anything else is injected.
    void script_polls(const std::vector<std::string>& replies) const {
        int injected = 0;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            json fault = poll_fault(replies[i]);
            if (fault.is_null()) {
                continue;
            }
            // Earlier faults take their requests before later ones see them.
            fault["skip"] = static_cast<int>(i) - injected;
            fault["times"] = 1;
            ++injected;
            svc_.inject_fault(fault);
        }
    }

    static json poll_fault(const std::string& reply) {
        json fault{{"path", "/api/device/poll"}};
        if (reply == "pending") {
            return nullptr;
        }
        if (reply == "network") {
            fault["drop_download_after_bytes"] = 0; // the reply is cut off
        } else if (reply == "slow_down" || reply == "expired_token" || reply == "access_denied" ||
                   reply == "invalid_grant") {
            fault["status"] = 400;
            fault["body"] = json{{"error", reply}}.dump();
        } else if (reply == "not json") {
            fault["status"] = 200;
            fault["body"] = "<html>maintenance</html>";
            fault["content_type"] = "text/html";
        } else {
            // A bare status, without a body.
            fault["status"] = std::stoi(reply);
            fault["body"] = "";
        }
        return fault;
    }

    kestrune::testing::RefService svc_;
    kestrune::testing::TempDir dir_{"kestrune-link-"};
    mutable std::vector<std::string> log_;
    FakeTime time_;
};

} // namespace linktest
