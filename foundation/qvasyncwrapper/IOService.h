#pragma once

// The process-wide I/O worker pool, created on first use.
//
// At service end the owner calls, in this order:
// RecurringTimer::StopAllTimers, StopIOService, DestroyIOService.
// After DestroyIOService the pool is gone for good: GetIOService returns
// null, and GetIOContext and MakeDispatcher throw std::logic_error.
//
// Thread safety: all functions may be called from any thread; concurrent
// first callers wait until the pool exists.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "foundation/qvasyncwrapper/BasicIOService.h"
#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "foundation/qvasyncwrapper/IIOServiceImpl.h"

namespace qvasyncwrapper
{

// Environment variable that sets the number of workers of the process-wide pool.
inline constexpr const char* kWorkerThreadsVariable = "QV_WORKERTHREADS";
inline constexpr std::int32_t kMaxWorkerThreads = 1024;

IIOServiceImpl* GetIOService();
boost::asio::io_context& GetIOContext();

// The worker count of the process-wide pool, from "QV_WORKERTHREADS" and the
// number of processors online.
std::uint64_t GetWorkerThreadCount();
// The rule behind it: a decimal value from 1 to 1024 (optional sign, no white
// space, nothing else) is taken as it is; anything else, or no value (null),
// gives the processor count but at least 2.
std::uint64_t WorkerThreadCountFrom(const char* value, long onlineProcessors);

std::unique_ptr<BasicIOService> CreateIOService(
    std::uint64_t threadCount, BasicIOService::ThreadStartHook hook,
    std::chrono::milliseconds joinTimeout = BasicIOService::kDefaultJoinTimeout);

// Stops the process-wide pool when it exists; never creates it.
void StopIOService();
// Destroys the process-wide pool and its io_context; once only.
void DestroyIOService();

std::shared_ptr<IDispatcher> MakeDispatcher();

}  // namespace qvasyncwrapper
