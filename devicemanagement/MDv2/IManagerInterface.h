/*
 * Abstract interface for sending a status value for an id and a ready signal, each with a
 * completion callback that carries no result, and for subscribing to data notifications through a
 * returned connection.
 */
#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <functional>

#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/SignalConnection.h"

namespace MDv2
{

class IManagerInterface
{
public:
    virtual ~IManagerInterface() = default;
    virtual void SendCommandStatus(const boost::uuids::uuid& id, std::uint32_t value,
                                   std::function<void()> callback) = 0;
    virtual void SendReady(std::function<void()> callback) = 0;
    // The handler receives the data of every data notification.
    virtual qvstd::SignalConnection RegisterDataHandler(std::function<void(const qvstd::ByteArray&)> handler) = 0;
};

}  // namespace MDv2
