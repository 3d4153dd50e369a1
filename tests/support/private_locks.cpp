// Linked into the suites that run the programs: before the first test,
// the suite's process (and so every program it starts) gets lock
// directories of its own, so that no test sees or leaves a lock file in
// the machine's.

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

class private_locks : public testing::Environment {
public:
    void SetUp() override { harness::private_lock_directories(); }
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new private_locks);

}  // namespace
