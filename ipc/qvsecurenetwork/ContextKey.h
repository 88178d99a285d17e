#pragma once

// Typed keys of the context map that travels with a secure-network send.
// Every key object of the process has its own id, handed out in order of
// construction from 0 on.
//
// Thread safety: keys may be created on any thread.

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <cstdint>

namespace qvsecurenetwork
{

class ContextKeyBase
{
public:
    ContextKeyBase();
    virtual ~ContextKeyBase() = default;
    ContextKeyBase(const ContextKeyBase&) = delete;
    ContextKeyBase& operator=(const ContextKeyBase&) = delete;

    std::uint64_t GetId() const noexcept { return m_id; }

private:
    const std::uint64_t m_id;
};

// A key whose value is a T.
template <typename T>
class ContextKey : public ContextKeyBase
{
public:
    using ValueType = T;
};

// The time-out of a secure-network send.
const ContextKey<boost::posix_time::time_duration>& GetTimeoutContextKey() noexcept;

}  // namespace qvsecurenetwork
