// The IPC client runs on the process-wide I/O pool, as in the product. The
// product's service frame stops the pool before the process ends; this does
// the same after the last test, so no completion of a closing link runs
// while the pool is being destroyed at exit.

#include <gtest/gtest.h>

#include "foundation/qvasyncwrapper/IOService.h"

namespace
{

class StopProcessPool final : public testing::Environment
{
public:
    void TearDown() override { qvasyncwrapper::StopIOService(); }
};

[[maybe_unused]] testing::Environment* const g_stopProcessPool = testing::AddGlobalTestEnvironment(new StopProcessPool);

}  // namespace
