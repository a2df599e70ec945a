// GoogleTest fixture that builds a fresh lab for each test. Where namespaces
// cannot be made the test is skipped with the reason, except under CI
// (CI=true), where that is a failure.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/lab/vlab.h"

namespace vlab {

class LabTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        lab_ = Lab::create(&why);
        if (lab_)
            return;
        if (under_ci())
            FAIL() << "network lab cannot be built under CI: " << why;
        GTEST_SKIP() << "network lab not available (needs root and network namespaces): " << why;
    }

    Lab& lab() { return *lab_; }

    std::unique_ptr<Lab> lab_;
};

}  // namespace vlab
