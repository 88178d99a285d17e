#pragma once

// Signal subscribers: each names the interface (connection, service, path,
// interface) and the member it listens to, and is handed to AttachSignal.
// The connection delivers only signals whose sender owns the subscriber's
// service name, so another program on the bus cannot fake them.
//
// OnSignal runs on the thread that dispatches the connection (the watch
// thread for the system bus). Results are libdbus's: 0 handled, 1 not yet.

#include <functional>
#include <memory>
#include <string>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvdbus/DBusTypes.h"
#include "foundation/qvdbus/Interface.h"
#include "foundation/qvdbus/Variant.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvdbus
{

class SignalFunctorBase
{
public:
    SignalFunctorBase(Interface interface, std::string member)
        : m_interface(std::move(interface)), m_member(std::move(member))
    {
    }
    virtual ~SignalFunctorBase() = default;
    SignalFunctorBase(const SignalFunctorBase&) = delete;
    SignalFunctorBase& operator=(const SignalFunctorBase&) = delete;

    const Interface& GetInterface() const { return m_interface; }
    const std::string& GetMember() const { return m_member; }

    // The interface, member and path must match; then OnSignal with every
    // argument.
    virtual libdbus::DBusHandlerResult HandleMessage(libdbus::DBusMessage* message);
    virtual libdbus::DBusHandlerResult OnSignal(const VariantList& arguments) = 0;

private:
    Interface m_interface;
    std::string m_member;
};

template <class T>
class SignalFunctorMultiple : public SignalFunctorBase
{
public:
    using Method = void (T::*)(const VariantList&);

    SignalFunctorMultiple(Interface interface, std::string member, std::weak_ptr<T> owner, Method method)
        : SignalFunctorBase(std::move(interface), std::move(member)), m_owner(std::move(owner)), m_method(method)
    {
    }

    libdbus::DBusHandlerResult OnSignal(const VariantList& arguments) override
    {
        const std::shared_ptr<T> owner = m_owner.lock();
        if (!owner)
        {
            return libdbus::DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        ((*owner).*m_method)(arguments);
        return libdbus::DBUS_HANDLER_RESULT_HANDLED;
    }

private:
    std::weak_ptr<T> m_owner;
    Method m_method;
};

template <class T, class A>
class SignalFunctor : public SignalFunctorBase
{
public:
    using Method = void (T::*)(const A&);

    SignalFunctor(Interface interface, std::string member, std::weak_ptr<T> owner, Method method)
        : SignalFunctorBase(std::move(interface), std::move(member)), m_owner(std::move(owner)), m_method(method)
    {
    }

    libdbus::DBusHandlerResult OnSignal(const VariantList& arguments) override
    {
        const std::shared_ptr<T> owner = m_owner.lock();
        if (!owner || arguments.empty())
        {
            return libdbus::DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        const A* argument = nullptr;
        try
        {
            argument = &VariantCast<A>(arguments.front());
        }
        catch (const DBusException&)
        {
            QV_LOG(qvapplog::LogLevel::Error, L"DBus: Unable to process signal %1%", qvstd::Utf8ToWide(GetMember()));
            return libdbus::DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        ((*owner).*m_method)(*argument);
        return libdbus::DBUS_HANDLER_RESULT_HANDLED;
    }

private:
    std::weak_ptr<T> m_owner;
    Method m_method;
};

// "PropertiesChanged" of the properties interface, on the same service and
// object path as the owner's interface.
template <class T>
class PropertyChangeFunctor : public SignalFunctorMultiple<T>
{
public:
    PropertyChangeFunctor(const Interface& ownerInterface, std::weak_ptr<T> owner,
                          typename SignalFunctorMultiple<T>::Method method)
        : SignalFunctorMultiple<T>(Interface(ownerInterface.GetConnection(), ownerInterface.GetService(),
                                             ownerInterface.GetPath(), kPropertiesInterface),
                                   "PropertiesChanged", std::move(owner), method)
    {
    }
};

}  // namespace qvdbus
