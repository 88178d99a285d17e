#include "foundation/qvasyncwrapper/IOService.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "foundation/qvasyncwrapper/AsioIOServiceRef.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvasyncwrapper
{

namespace
{

// Stops and deletes a pool that still exists at process exit. Stopping first
// (a bounded join) keeps a worker from running a completion inside the pool
// while it is being freed.
struct ProcessPool
{
    ~ProcessPool()
    {
        BasicIOService* last = pool.exchange(nullptr);
        if (last == nullptr)
        {
            return;
        }
        try
        {
            last->Stop();
        }
        catch (...)
        {
            // Exit from one of the pool's own workers: it cannot join itself.
            // Leaking the pool is safer than freeing it under running workers.
            return;
        }
        delete last;
    }

    std::atomic<BasicIOService*> pool{nullptr};
    std::once_flag created;
    std::once_flag destroyed;
};

ProcessPool& Process()
{
    static ProcessPool process;
    return process;
}

}  // namespace

std::uint64_t WorkerThreadCountFrom(const char* value, long onlineProcessors)
{
    const std::int32_t parsed = value != nullptr ? qvstd::ParseIntOr(value, 0) : 0;
    if (parsed >= 1 && parsed <= kMaxWorkerThreads)
    {
        return static_cast<std::uint64_t>(parsed);
    }
    return static_cast<std::uint64_t>(std::max(onlineProcessors, 2L));
}

std::uint64_t GetWorkerThreadCount()
{
    return WorkerThreadCountFrom(std::getenv(kWorkerThreadsVariable), get_nprocs());
}

std::unique_ptr<BasicIOService> CreateIOService(std::uint64_t threadCount, BasicIOService::ThreadStartHook hook,
                                                std::chrono::milliseconds joinTimeout)
{
    return std::make_unique<BasicIOService>(threadCount, std::move(hook), joinTimeout);
}

IIOServiceImpl* GetIOService()
{
    ProcessPool& process = Process();
    std::call_once(process.created, [&process] {
        process.pool.store(CreateIOService(GetWorkerThreadCount(), [](std::uint64_t) {}).release());
    });
    return process.pool.load();
}

boost::asio::io_context& GetIOContext()
{
    IIOServiceImpl* service = GetIOService();
    boost::asio::io_context* context = service != nullptr ? service->GetIOContext() : nullptr;
    if (context == nullptr)
    {
        throw std::logic_error("GetIOContext(): the I/O service was destroyed");
    }
    return *context;
}

void StopIOService()
{
    if (BasicIOService* pool = Process().pool.load())
    {
        pool->Stop();
    }
}

void DestroyIOService()
{
    ProcessPool& process = Process();
    std::call_once(process.destroyed, [&process] {
        // Also blocks a later first creation: the pool is gone for good.
        std::call_once(process.created, [] {});
        if (BasicIOService* pool = process.pool.exchange(nullptr))
        {
            pool->DestroyIOContext();
            delete pool;
        }
    });
}

std::shared_ptr<IDispatcher> MakeDispatcher()
{
    IIOServiceImpl* service = GetIOService();
    if (service == nullptr || service->GetIOContext() == nullptr)
    {
        throw std::logic_error("MakeDispatcher(): the I/O service was destroyed");
    }
    return std::make_shared<AsioIOServiceRef>(*service);
}

}  // namespace qvasyncwrapper
