#pragma once

// A pool of worker threads that run one io_context.
//
// Thread safety: Stop, Restart and SetThreadCount are serialised by the pool;
// Stop and Restart join the workers and are refused on one of them. Every
// other operation may be called from any thread.

#include <cstdint>

#include <boost/asio/io_context.hpp>

namespace qvasyncwrapper
{

class IIOServiceImpl
{
public:
    virtual ~IIOServiceImpl() = default;

    // Null after DestroyIOContext.
    virtual boost::asio::io_context* GetIOContext() = 0;
    // Lets the workers run dry and joins them; final.
    virtual void Stop() = 0;
    // Destroys the io_context together with every handler still queued.
    virtual void DestroyIOContext() = 0;
    // Lets the workers run dry, joins them and starts them again.
    virtual void Restart() = 0;
    virtual bool IsStopped() const = 0;
    // True on this pool's workers while the pool is not stopped.
    virtual bool RunningInThisThread() const = 0;
    virtual std::uint64_t GetThreadCount() const = 0;
    virtual void SetThreadCount(std::uint64_t count) = 0;
    // Called after every Post and Dispatch of a dispatcher or strand.
    virtual void OnWorkPosted() = 0;
    // Called when joining starts and after a shrink was requested.
    virtual void OnThreadsChanging() = 0;
    // Runs at most one ready handler; true when one ran.
    virtual bool RunOne(std::uint64_t threadIndex) = 0;
};

}  // namespace qvasyncwrapper
