#pragma once

// Opting the device out of usage data: a value is handed over and its result
// (0 on success) comes back through a callback.

#include <cstdint>
#include <functional>

namespace qvoptout
{

class IOptOutManager
{
public:
    // 0 opts back in, any other value opts out.
    using OptOutValue = std::int32_t;
    using ResultCallback = std::function<void(int result)>;

    virtual ~IOptOutManager() = default;

    virtual void SetOptOut(OptOutValue value, ResultCallback callback) = 0;
};

}  // namespace qvoptout
