#pragma once

// Hands work to a pool of worker threads.
//
// Thread safety: all operations may be called from any thread. Plain
// dispatchers give no ordering between handlers; strands (IStrand) do.

#include <functional>

namespace qvasyncwrapper
{

class IDispatcher
{
public:
    using Handler = std::function<void()>;

    virtual ~IDispatcher() = default;

    // Queues the handler; it never runs inside the call.
    virtual void Post(Handler&& handler) = 0;
    virtual void Post(const Handler& handler) = 0;
    // Runs the handler inside the call when the caller already runs on this
    // dispatcher, queues it otherwise.
    virtual void Dispatch(Handler&& handler) = 0;
    virtual void Dispatch(const Handler& handler) = 0;
    virtual bool RunningInThisThread() const = 0;
};

}  // namespace qvasyncwrapper
