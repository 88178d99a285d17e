#pragma once

// Runs a connection: a watch thread waits on the connection's descriptors
// with poll (a long-running daemon's descriptors pass select's 1024),
// reads and writes through libdbus, dispatches incoming messages (signal
// subscribers run here) and times out asynchronous calls.
//
// Thread safety: Stop and the destructor from any thread but the watch
// thread itself.

#include <memory>

#include "foundation/qvdbus/Connection.h"
#include "foundation/qvstd/Nn.h"
#include "foundation/qvsystem/CThread.h"

namespace qvdbus
{

class IIOHandler
{
public:
    virtual ~IIOHandler() = default;
    virtual void Stop() = 0;
};

class IOHandler : public IIOHandler
{
public:
    explicit IOHandler(qvstd::nn<std::shared_ptr<Connection>> connection);
    ~IOHandler() override;
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    void Stop() override;

private:
    struct WakePipe;

    static void WatchLoop(std::shared_ptr<Connection> connection, std::shared_ptr<WakePipe> wake);

    qvstd::nn<std::shared_ptr<Connection>> m_connection;
    // Shared with the watch thread and the connection's wake-up call, so
    // neither ever writes to a closed (or reused) descriptor.
    std::shared_ptr<WakePipe> m_wake;
    std::unique_ptr<qvsystem::CThread> m_thread;
};

}  // namespace qvdbus
