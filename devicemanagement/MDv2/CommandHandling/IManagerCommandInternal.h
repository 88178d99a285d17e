#pragma once

// A manager command together with the command that carried it to the
// device (the outer command), for handlers that need the wire form. The
// manager id and the sender's session value fall back to the outer
// command's parameters 1 and 5 when the manager command has none of its
// own. Commands received through the second managed-device interface have
// no outer command: its accessors give empty results.

#include <cstdint>

#include "devicemanagement/MDv2/CommandHandling/IManagerCommand.h"
#include "foundation/qvstd/ByteArray.h"

namespace MDv2::CommandHandling
{

class IManagerCommandInternal : public virtual IManagerCommand
{
public:
    // Empty when the command came without one.
    virtual const qvbcommand::BCommand& GetOuterCommand() const = 0;
    // The serialised form of GetCommand's command.
    virtual qvstd::ByteArray GetSerializedCommand() const = 0;
    // Parameter 4 of the outer command, 0 when missing.
    virtual std::int32_t GetOuterNumber() const = 0;
    // Parameter 3 of the outer command, empty when missing.
    virtual qvstd::ByteArray GetOuterData() const = 0;
};

}  // namespace MDv2::CommandHandling
