// A helper run against the reference service by a linked device, with its own
// home: the base of the tests that start `Kestrune --process` and `--retry`.
#pragma once

#include "helper_process.hpp"
#include "pipeline_fixture.hpp"

#include <string>
#include <vector>

namespace kestrune::testing {

class LinkedHelperTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        home_ = temp_->path() / "home";
        link_helper(home_, ordered(device_));
    }
    HelperEnv env() const { return HelperEnv{home_, service_->url(), std::nullopt, {}, false}; }
    std::vector<std::string> process_args(const std::filesystem::path& replay,
                                          std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"--process", replay.string(), "--save-dir", out().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::filesystem::path home_;
    int made_ = 0;
};

} // namespace kestrune::testing
