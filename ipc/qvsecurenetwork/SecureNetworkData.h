#pragma once

// One item of data a remote peer sent for a registration of the secure
// network. Nothing in this service delivers such items yet; the meaning of
// the four numbers and the shared pointer belongs to the sender.

#include <cstdint>
#include <memory>

#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvsecurenetwork/ContextMap.h"

namespace qvsecurenetwork
{

struct SecureNetworkData
{
    std::uint64_t value1 = 0;
    std::uint64_t value2 = 0;
    qvbcommand::BCommand command;
    std::uint64_t value3 = 0;
    std::uint64_t value4 = 0;
    ContextMap context;
    std::shared_ptr<void> extra;
};

}  // namespace qvsecurenetwork
