#pragma once

// Value-returning forms of the monitoring-data readers, for any type that
// has the overloads FromBCommand(command, T&) and FromByteArray(bytes, T&):
//   auto memory = FromBCommand<MemoryCheckResultData>(command);

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"

namespace qvproviderapi::MonitoringData
{

template <class T>
T FromBCommand(const qvbcommand::BCommand& command)
{
    T out;
    FromBCommand(command, out);
    return out;
}

template <class T>
T FromByteArray(const qvstd::ByteArray& bytes)
{
    T out;
    FromByteArray(bytes, out);
    return out;
}

}  // namespace qvproviderapi::MonitoringData
