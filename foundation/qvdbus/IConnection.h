#pragma once

// One D-Bus connection as its users see it.
//
// Thread safety: every operation may be called from any thread; Call and
// the name listings block the caller up to their time-out.

#include <functional>
#include <string>
#include <vector>

#include "foundation/qvdbus/DBusTypes.h"
#include "foundation/qvdbus/Variant.h"

namespace qvdbus
{

class SignalFunctorBase;

// Called once with the answer's first value, and whether it is an error
// (then the value is the error's text).
using AnswerCallback = std::function<void(const Variant& value, bool isError)>;

class IConnection
{
public:
    virtual ~IConnection() = default;

    virtual bool ConnectSystemBus() = 0;
    virtual bool ConnectSessionBus() = 0;
    virtual bool Open(const std::string& address) = 0;
    virtual bool IsConnected() = 0;
    virtual std::string FormatError(bool reset) = 0;
    virtual void FreeError() = 0;
    virtual std::vector<std::string> ListNames() = 0;
    virtual std::vector<std::string> ListActivatableNames() = 0;
    virtual const std::string& GetAddress() = 0;
    virtual const std::string& GetUniqueName() = 0;
    // Throws MethodCallError when the message cannot be built or sent, or
    // the answer is an error or missing.
    virtual Variant Call(const std::string& service, const std::string& path, const std::string& interface,
                         const std::string& method, const VariantList& arguments, int timeoutMs) = 0;
    // The callback runs once: answer, error answer, time-out, or an error
    // when the call cannot be sent (the bus is gone).
    virtual void CallAsync(const std::string& service, const std::string& path, const std::string& interface,
                           const std::string& method, AnswerCallback&& callback, const VariantList& arguments,
                           int timeoutMs) = 0;
    virtual void SendMessage(libdbus::DBusMessage* message, const VariantList& arguments) = 0;
    virtual bool StartServiceByName(const std::string& name) = 0;
    virtual bool RequestName(const std::string& name) = 0;
    // Takes the functor on success.
    virtual bool AttachSignal(SignalFunctorBase* functor) = 0;
    virtual bool DetachSignal(const std::string& member, const std::string& path, const std::string& interface,
                              SignalFunctorBase* functor) = 0;
    virtual bool RegisterObjectPath(SignalFunctorBase* handler) = 0;
    virtual bool UnregisterObjectPath(const std::string& path) = 0;
};

}  // namespace qvdbus
