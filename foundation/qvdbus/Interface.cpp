/*
 * Binds a service, path and interface name to a shared connection, so that callers pass only what
 * changes from call to call. Every operation forwards to the connection, which does the blocking,
 * the time-outs and the error reporting. CheckProperties stands apart: it checks and completes a
 * property map such as GetAllProperties returns.
 */
#include "foundation/qvdbus/Interface.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvdbus
{

Interface::Interface(qvstd::nn<std::shared_ptr<IConnection>> connection, std::string service, std::string path,
                     std::string interface)
    : m_connection(std::move(connection)),
      m_service(std::move(service)),
      m_path(std::move(path)),
      m_interface(std::move(interface))
{
}

Variant Interface::Call(const std::string& method, const VariantList& arguments, int timeoutMs) const
{
    return m_connection->Call(m_service, m_path, m_interface, method, arguments, timeoutMs);
}

void Interface::CallAsync(const std::string& method, AnswerCallback&& callback, const VariantList& arguments,
                          int timeoutMs) const
{
    m_connection->CallAsync(m_service, m_path, m_interface, method, std::move(callback), arguments, timeoutMs);
}

// The call goes to the standard properties interface of the same object, so m_interface travels as
// the first argument instead of addressing the message.
Variant Interface::GetProperty(const std::string& name, int timeoutMs) const
{
    return m_connection->Call(m_service, m_path, kPropertiesInterface, "Get", {Variant(m_interface), Variant(name)},
                              timeoutMs);
}

VariantMap Interface::GetAllProperties(int timeoutMs) const
{
    return VariantCast<VariantMap>(
        m_connection->Call(m_service, m_path, kPropertiesInterface, "GetAll", {Variant(m_interface)}, timeoutMs));
}

bool Interface::DetachSignal(const std::string& member, SignalFunctorBase* functor) const
{
    return m_connection->DetachSignal(member, m_path, m_interface, functor);
}

// Runs through all required names even after a miss, so one call logs every gap.
bool CheckProperties(VariantMap& properties, const std::vector<std::string>& required, const VariantMap& optional)
{
    bool complete = true;
    for (const std::string& name : required)
    {
        if (properties.find(name) == properties.end())
        {
            QV_LOG(qvapplog::LogLevel::Critical, L"DBus: expected property %1% not found!", qvstd::Utf8ToWide(name));
            complete = false;
        }
    }
    for (const auto& [name, fallback] : optional)
    {
        // Values already present win over the defaults. A default added here does not change the
        // result, even for a name that is also required.
        if (properties.find(name) == properties.end())
        {
            QV_LOG(qvapplog::LogLevel::Verbose, L"DBus: optional property %1% not found", qvstd::Utf8ToWide(name));
            properties.emplace(name, fallback);
        }
    }
    return complete;
}

}  // namespace qvdbus
