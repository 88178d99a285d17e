#pragma once

// The record-list form shared by every list command of monitoring data:
// parameter 1 holds the elements in order, each as a 32-bit little-endian
// byte count followed by the element's serialised command; an empty list has
// no parameter 1. Used by the conversion files of this folder.

#include <cstdint>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvbcommand/ByteArrayHelper.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"

namespace qvproviderapi::MonitoringData::detail
{

// Needs ToByteArray(const T&) next to T.
template <class T>
qvbcommand::BCommand MakeListCommand(std::uint8_t listType, const std::vector<T>& items)
{
    qvbcommand::BCommand command(listType, RMMonitoringCommands::kMonitoringCommandClass, nullptr);
    std::vector<qvstd::ByteArray> elements;
    elements.reserve(items.size());
    for (const T& item : items)
    {
        elements.push_back(ToByteArray(item));
    }
    command.SetParamVectorOfByteArray(RMMonitoringCommands::Param::RecordList::kRecords, elements);
    return command;
}

// Needs FromByteArray(const qvstd::ByteArray&, T&) next to T. Another command
// type, or no parameter 1, gives the empty list; the class is not checked.
// Throws qvstd::CException when the records cannot be split.
template <class T>
std::vector<T> ReadListCommand(std::uint8_t listType, const qvbcommand::BCommand& command)
{
    if (command.GetCommandType() != listType || !command.HasParam(RMMonitoringCommands::Param::RecordList::kRecords))
    {
        return {};
    }
    return qvbcommand::ByteArrayHelper::ByteArrayTupleToVector(
               command.GetParamByteArray(RMMonitoringCommands::Param::RecordList::kRecords),
               [](const qvstd::ByteArray& bytes) {
                   T item;
                   FromByteArray(bytes, item);
                   return item;
               })
        .second;
}

// Bytes that are empty or not exactly one command give the default value.
template <class T>
void ReadFromBytes(const qvstd::ByteArray& bytes, T& out)
{
    qvbcommand::BCommand command;
    if (!command.TryDeserialize(bytes))
    {
        out = T();
        return;
    }
    FromBCommand(command, out);
}

}  // namespace qvproviderapi::MonitoringData::detail
