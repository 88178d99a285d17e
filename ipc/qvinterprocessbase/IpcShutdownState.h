#pragma once

// What all IPC clients of a process share while one of them shuts down: a
// mutex that lets one shutdown run at a time, a read-write lock that the
// shutdown holds for writing (timer handlers and the service frame's
// connection check try it for reading and do nothing when they cannot take
// it), and the flag set by a final shutdown.
//
// Thread safety: the members are the synchronisation.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace qvinterprocessbase
{

struct IpcShutdownState
{
    std::mutex shutdownMutex;
    std::shared_mutex shutdownLock;
    std::atomic<bool> shutDownForGood{false};

    // The one instance of the process.
    static const std::shared_ptr<IpcShutdownState>& ProcessWide();
};

}  // namespace qvinterprocessbase
