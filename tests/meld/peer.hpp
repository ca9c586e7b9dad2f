// meld-peer (Qt's WebChannel standing in for Meld Studio) as a child process.
#pragma once

#include "child.hpp"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace meldtest {

// The constructor returns once the peer is listening, so url() can be used straight away.
// Destroying the object destroys child_, which ends the process.
class Peer {
  public:
    // `extra` adds options such as "--no-args-method" or "--object-name".
    Peer(const std::filesystem::path& clips_dir, const std::filesystem::path& source,
         std::vector<std::string> extra = {}) {
        std::vector<std::string> args{KESTRUNE_MELD_PEER,
                                      "--clips-dir",
                                      clips_dir.string(),
                                      "--source",
                                      source.string(),
                                      "--port",
                                      "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        child_ = std::make_unique<Child>(args);
        // Waits up to the default 60 seconds; the exception carries all output so far, including
        // standard error.
        const auto line = child_->wait_prefix("listening on ");
        if (!line) {
            throw std::runtime_error("meld-peer did not start:\n" + child_->output());
        }
        url_ = line->substr(std::string("listening on ").size());
        port_ = url_.substr(url_.rfind(':') + 1);
    }

    const std::string& url() const { return url_; }
    const std::string& port() const { return port_; }
    Child& child() { return *child_; }

    // The JSON lines it printed that have `key` ("call", "wrote").
    std::vector<nlohmann::json> records(const std::string& key) const {
        std::vector<nlohmann::json> out;
        for (const auto& line : child_->lines()) {
            // With `false` a line that is not JSON, such as the "listening on" one, gives a
            // discarded value instead of an exception, and is_object() then skips it.
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_object() && value.contains(key)) {
                out.push_back(std::move(value));
            }
        }
        return out;
    }

    // Waits for the `count`-th record with `key`.
    nlohmann::json wait_record(const std::string& key, std::size_t count = 1) {
        // Counting starts at the first line ever printed, so `count` 2 means the second record
        // since the start, not the second from now. It relies on wait_line showing each line to
        // the matcher once.
        std::size_t seen = 0;
        const auto line = child_->wait_line([&](const std::string& text) {
            const auto value = nlohmann::json::parse(text, nullptr, false);
            // The increment stands behind the other tests so that unrelated lines do not count.
            return value.is_object() && value.contains(key) && ++seen == count;
        });
        if (!line) {
            throw std::runtime_error("meld-peer printed no " + key + ":\n" + child_->output());
        }
        return nlohmann::json::parse(*line);
    }

  private:
    std::unique_ptr<Child> child_;
    std::string url_;
    std::string port_;
};

} // namespace meldtest
