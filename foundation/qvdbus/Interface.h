#pragma once

// One interface of one remote object on a connection.
//
// A value type; thread safety is the connection's.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qvdbus/IConnection.h"
#include "foundation/qvdbus/Variant.h"
#include "foundation/qvstd/Nn.h"

namespace qvdbus
{

inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

class Interface
{
public:
    Interface(qvstd::nn<std::shared_ptr<IConnection>> connection, std::string service, std::string path,
              std::string interface);

    const qvstd::nn<std::shared_ptr<IConnection>>& GetConnection() const { return m_connection; }
    const std::string& GetService() const { return m_service; }
    const std::string& GetPath() const { return m_path; }
    const std::string& GetInterface() const { return m_interface; }

    Variant Call(const std::string& method, const VariantList& arguments, int timeoutMs) const;
    void CallAsync(const std::string& method, AnswerCallback&& callback, const VariantList& arguments,
                   int timeoutMs) const;
    Variant GetProperty(const std::string& name, int timeoutMs) const;
    VariantMap GetAllProperties(int timeoutMs) const;
    bool DetachSignal(const std::string& member, SignalFunctorBase* functor) const;

private:
    qvstd::nn<std::shared_ptr<IConnection>> m_connection;
    std::string m_service;
    std::string m_path;
    std::string m_interface;
};

// Required names missing: false (logged at 400); optional names missing get
// their defaults (logged at 70).
bool CheckProperties(VariantMap& properties, const std::vector<std::string>& required, const VariantMap& optional);

}  // namespace qvdbus
