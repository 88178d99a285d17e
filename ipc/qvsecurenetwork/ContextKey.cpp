#include "ipc/qvsecurenetwork/ContextKey.h"

#include <atomic>

namespace qvsecurenetwork
{

namespace
{

std::atomic<std::uint64_t>& KeyCounter()
{
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// Created during static initialisation, so it takes the first id.
const ContextKey<boost::posix_time::time_duration> g_timeoutKey;

}  // namespace

ContextKeyBase::ContextKeyBase() : m_id(KeyCounter().fetch_add(1)) {}

const ContextKey<boost::posix_time::time_duration>& GetTimeoutContextKey() noexcept
{
    return g_timeoutKey;
}

}  // namespace qvsecurenetwork
