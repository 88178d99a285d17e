/*
 * Gives typed access to the routing fields attached to a command. Getters go through Read, which
 * only looks, while setters go through EnsureIPCParameter, which attaches a zero-filled object
 * when none of this type is there. Reading therefore never changes a command, and after a first
 * setter the remaining fields still read as 0 or absent.
 */
#include "ipc/qvbcommand/IPCParameterImpl.h"

#include "ipc/qvbcommand/BCommand.h"

namespace qvbcommand
{

std::unique_ptr<IPCParameter> IPCParameterImpl::Clone() const
{
    // The copy constructor carries every field over, including whether value4 and value5 are
    // present, so later changes to either object leave the other alone.
    return std::make_unique<IPCParameterImpl>(*this);
}

const IPCParameterImpl* FindIPCParameter(const BCommand& command)
{
    return dynamic_cast<const IPCParameterImpl*>(command.GetIPCParameter());
}

IPCParameterImpl& EnsureIPCParameter(BCommand& command)
{
    // The cast yields null both for a missing parameter and for one of another type; in the second
    // case SetIPCParameter below destroys the old object.
    if (auto* existing = dynamic_cast<IPCParameterImpl*>(command.GetIPCParameter()))
    {
        return *existing;
    }
    auto created = std::make_unique<IPCParameterImpl>();
    // Taken before the move, which leaves `created` null. The object itself stays in place, so the
    // reference holds until the command's parameter is replaced or destroyed.
    IPCParameterImpl& fields = *created;
    command.SetIPCParameter(std::move(created));
    return fields;
}

namespace
{

template <typename T, typename Member>
T Read(const BCommand& command, Member member)
{
    const IPCParameterImpl* fields = FindIPCParameter(command);
    // T{} is 0 for the integers and an absent value for the optionals.
    return fields != nullptr ? fields->*member : T{};
}

}  // namespace

std::uint64_t GetIPCPairFirst(const BCommand& command)
{
    return Read<std::uint64_t>(command, &IPCParameterImpl::pairFirst);
}

void SetIPCPairFirst(BCommand& command, std::uint64_t value)
{
    EnsureIPCParameter(command).pairFirst = value;
}

std::int32_t GetIPCPairSecond(const BCommand& command)
{
    return Read<std::int32_t>(command, &IPCParameterImpl::pairSecond);
}

void SetIPCPairSecond(BCommand& command, std::int32_t value)
{
    EnsureIPCParameter(command).pairSecond = value;
}

std::int32_t GetIPCValue1(const BCommand& command)
{
    return Read<std::int32_t>(command, &IPCParameterImpl::value1);
}

void SetIPCValue1(BCommand& command, std::int32_t value)
{
    EnsureIPCParameter(command).value1 = value;
}

std::uint16_t GetIPCValue2(const BCommand& command)
{
    return Read<std::uint16_t>(command, &IPCParameterImpl::value2);
}

void SetIPCValue2(BCommand& command, std::uint16_t value)
{
    EnsureIPCParameter(command).value2 = value;
}

std::int32_t GetIPCValue3(const BCommand& command)
{
    return Read<std::int32_t>(command, &IPCParameterImpl::value3);
}

void SetIPCValue3(BCommand& command, std::int32_t value)
{
    EnsureIPCParameter(command).value3 = value;
}

std::optional<std::int32_t> GetIPCValue4(const BCommand& command)
{
    return Read<std::optional<std::int32_t>>(command, &IPCParameterImpl::value4);
}

void SetIPCValue4(BCommand& command, std::int32_t value)
{
    // Assigning marks the field present even for 0; an absent value4 and a zero one stay distinct.
    EnsureIPCParameter(command).value4 = value;
}

std::optional<std::int32_t> GetIPCValue5(const BCommand& command)
{
    return Read<std::optional<std::int32_t>>(command, &IPCParameterImpl::value5);
}

void SetIPCValue5(BCommand& command, std::int32_t value)
{
    EnsureIPCParameter(command).value5 = value;
}

}  // namespace qvbcommand
