// A test suite whose cases share one reference service; every case starts
// with no faults and zeroed counters.
#pragma once

#include "ref_service.hpp"

#include <gtest/gtest.h>
#include <memory>

namespace kestrune::testing {

class ServiceSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { service_ = std::make_unique<RefService>(); }
    static void TearDownTestSuite() { service_.reset(); }
    void SetUp() override {
        service_->clear_faults();
        service_->admin("DELETE", "/admin/stats");
    }

    inline static std::unique_ptr<RefService> service_;
};

} // namespace kestrune::testing
