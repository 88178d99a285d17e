#pragma once

// A manager's command as its handler receives it, with the way to answer.
// It is answered once: the first Reply or ReplyError goes to the main
// daemon; dropping the last reference unanswered sends an answer without
// data.

#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>

#include "ipc/qvbcommand/BCommand.h"

namespace MDv2::CommandHandling
{

class IManagerCommand
{
public:
    virtual ~IManagerCommand() = default;
    virtual const qvbcommand::BCommand& GetCommand() const = 0;
    virtual boost::uuids::uuid GetManagerId() const = 0;
    virtual boost::optional<unsigned int> GetSenderSessionId() const = 0;
    virtual std::uint64_t GetSenderDeviceId() const = 0;
    virtual void Reply(const qvbcommand::BCommand& answer) = 0;
    virtual void ReplyError(int code) = 0;
};

}  // namespace MDv2::CommandHandling
