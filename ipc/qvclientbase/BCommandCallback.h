#pragma once

// The answer callback of a sent command. Every callback ends in exactly one
// call: the answer, a time-out, a cancellation or an access-denied result
// (the container that holds it makes sure of that).
//
// Thread safety: a callback object is completed by whoever took it out of
// its container; it has no lock of its own.

#include <cstdint>
#include <functional>
#include <string>

#include "ipc/qvbcommand/BCommand.h"

namespace qvclientbase
{

class IBCommandCallback
{
public:
    virtual ~IBCommandCallback() = default;
    virtual void OnTimeout() = 0;
    virtual void OnCancel() = 0;
    virtual void OnAccessDenied() = 0;
    virtual void OnAnswer(const qvbcommand::BCommand& answer) = 0;
    virtual std::uint32_t GetDestinationMask() const = 0;
};

class BCommandCallback final : public IBCommandCallback
{
public:
    enum CallbackResult : std::uint8_t
    {
        OK = 0,
        TimeOut = 1,
        Canceled = 2,
        AccessDenied = 3,
    };

    using Function = std::function<void(const qvbcommand::BCommand&, CallbackResult)>;

    BCommandCallback(Function function, std::uint32_t destinationMask)
        : m_function(std::move(function)), m_destinationMask(destinationMask)
    {
    }

    // Each calls the function (when set) with an empty command, or the
    // answer, and its result.
    void OnTimeout() override;
    void OnCancel() override;
    void OnAccessDenied() override;
    void OnAnswer(const qvbcommand::BCommand& answer) override;
    std::uint32_t GetDestinationMask() const override { return m_destinationMask; }

private:
    void Complete(const qvbcommand::BCommand& command, CallbackResult result);

    Function m_function;
    const std::uint32_t m_destinationMask;
};

// "OK", "time out", "canceled", "access denied", else
// "unknown result code: <n>".
std::string ResultToString(BCommandCallback::CallbackResult result);
std::string ResultToString(std::uint8_t result);

}  // namespace qvclientbase
