// A test program that registers this starts with both policy hives absent and
// empty user stores (and, when asked, an empty folder of system anchors),
// whatever the machine running it has configured.
#pragma once

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace qvtest {

class IsolatedEnvironment : public ::testing::Environment {
public:
    enum class Anchors { System, Empty };
    explicit IsolatedEnvironment(Anchors anchors = Anchors::System) : m_anchors(anchors) {}
    void SetUp() override;
    void TearDown() override;

private:
    Anchors m_anchors;
    std::unique_ptr<TempDir> m_dir;
};

}  // namespace qvtest
