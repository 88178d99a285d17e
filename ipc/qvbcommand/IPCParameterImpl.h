#pragma once

// The routing fields of the main daemon that travel with a command in its
// routing blob (parameter 247). This service does not interpret them; it
// keeps what it received and passes it on when a command is copied.
//
// The free functions read and write the fields through a command: the first
// setter creates the command's IPC parameter zero-filled; reading a command
// without one gives 0 (or absent). A command whose IPC parameter is of
// another type is treated as having none.
//
// Thread safety: none; a command belongs to one thread while it is changed.

#include <cstdint>
#include <memory>
#include <optional>

#include "ipc/qvbcommand/IPCParameter.h"

namespace qvbcommand
{

class BCommand;

class IPCParameterImpl final : public IPCParameter
{
public:
    IPCParameterImpl() = default;
    std::unique_ptr<IPCParameter> Clone() const override;

    // Tag 0.
    std::uint64_t pairFirst = 0;
    std::int32_t pairSecond = 0;
    // Tags 1 to 3.
    std::int32_t value1 = 0;
    std::uint16_t value2 = 0;
    std::int32_t value3 = 0;
    // Tags 4 and 5; written whenever present, also when 0.
    std::optional<std::int32_t> value4;
    std::optional<std::int32_t> value5;
};

// The command's fields, or null when it has none.
const IPCParameterImpl* FindIPCParameter(const BCommand& command);
// The command's fields, created zero-filled on first use.
IPCParameterImpl& EnsureIPCParameter(BCommand& command);

std::uint64_t GetIPCPairFirst(const BCommand& command);
void SetIPCPairFirst(BCommand& command, std::uint64_t value);
std::int32_t GetIPCPairSecond(const BCommand& command);
void SetIPCPairSecond(BCommand& command, std::int32_t value);
std::int32_t GetIPCValue1(const BCommand& command);
void SetIPCValue1(BCommand& command, std::int32_t value);
std::uint16_t GetIPCValue2(const BCommand& command);
void SetIPCValue2(BCommand& command, std::uint16_t value);
std::int32_t GetIPCValue3(const BCommand& command);
void SetIPCValue3(BCommand& command, std::int32_t value);
std::optional<std::int32_t> GetIPCValue4(const BCommand& command);
void SetIPCValue4(BCommand& command, std::int32_t value);
std::optional<std::int32_t> GetIPCValue5(const BCommand& command);
void SetIPCValue5(BCommand& command, std::int32_t value);

}  // namespace qvbcommand
