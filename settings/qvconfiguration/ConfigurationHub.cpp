/*
 * Keeps one registration per feature at the main daemon on behalf of several local callbacks. The
 * first RegisterForFeature for a feature creates its signal and uuid and sends the register
 * command; later ones just connect to the signal. Incoming data goes through HandleIPCResponse to
 * the feature's signal. Destroying a FeatureRegistration leads to EndRegistration, which withdraws
 * the feature once no slot is left, while HandleIPCConnect sends the current registrations again
 * under their existing uuids.
 */
#include "settings/qvconfiguration/ConfigurationHub.h"

#include <boost/uuid/nil_generator.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvconfiguration/ConfigurationHubProtocol.h"

namespace qvconfiguration
{
namespace
{

std::wstring FeatureText(FeatureID feature)
{
    std::ostringstream text;
    text << feature;
    return qvstd::Utf8ToWide(text.str());
}

}  // namespace

FeatureRegistration::FeatureRegistration(qvstd::SignalConnection connection, std::function<void()> end)
    : m_connection(std::move(connection)), m_end(std::move(end))
{
}

FeatureRegistration::~FeatureRegistration()
{
    // Disconnecting has to come first: m_end leads to EndRegistration, which counts the connected
    // slots and would take this one for a remaining user, so the feature would stay registered.
    m_connection.Disconnect();
    if (m_end)
    {
        m_end();
    }
}

void ConfigurationHub::RegisterForFeature(FeatureID feature, RegisteredCallback onRegistered,
                                          FeatureDataCallback onData)
{
    qvstd::SignalConnection connection;
    std::optional<boost::uuids::uuid> created;
    {
        std::lock_guard lock(m_mutex);
        std::shared_ptr<FeatureSignal>& signal = m_signals[feature];
        // Signal and uuid are created together under one lock, so of two callers for the same
        // feature the first gets a uuid to send and the second finds the signal and sends nothing.
        if (!signal)
        {
            signal = std::make_shared<FeatureSignal>();
            created = qvstd::GenerateRandomUuid();
            m_registrationIds[feature] = *created;
        }
        connection = signal->Connect(std::move(onData));
    }
    const std::weak_ptr<ConfigurationHub> weakHub = weak_from_this();
    auto registration = std::make_shared<FeatureRegistration>(connection, [weakHub, feature] {
        if (const auto hub = weakHub.lock())
        {
            hub->EndRegistration(feature);
        }
    });
    // The slot is connected and the owner has its registration before the command goes out, so
    // data that arrives at once finds its receiver. If nobody keeps the registration, the local
    // pointer still holds it until the end of this function, so the withdrawal follows the
    // register command.
    if (onRegistered)
    {
        onRegistered(registration);
    }
    if (created)
    {
        SendRegistration(feature, *created);
    }
}

void ConfigurationHub::SendRegistration(FeatureID feature, const boost::uuids::uuid& uuid)
{
    qvbcommand::BCommand command(kCommandType, kCommandClass, nullptr);
    command.SetParamUInt32(configuration_hub::kAction, RegisterFeature);
    command.SetParamUInt32(configuration_hub::register_feature::kFeature, static_cast<std::uint32_t>(feature));
    command.SetParamUuid(configuration_hub::register_feature::kUuid, uuid);
    // Parameter 255: the IPC client numbers every command it sends, so the
    // number it assigns is the one that travels.
    const std::weak_ptr<ConfigurationHub> weakHub = weak_from_this();
    SendToConfigurationHandler(command, [weakHub, feature](const qvbcommand::BCommand&,
                                                           qvclientbase::BCommandCallback::CallbackResult result) {
        if (const auto hub = weakHub.lock())
        {
            hub->HandleRegistrationResponse(feature, result);
        }
    });
}

void ConfigurationHub::HandleRegistrationResponse(FeatureID feature,
                                                  qvclientbase::BCommandCallback::CallbackResult result)
{
    // The result is just logged. The uuid stays in the table after a failure, so the next
    // HandleIPCConnect tries the feature again.
    if (result == qvclientbase::BCommandCallback::OK)
    {
        QV_LOG_FN(qvapplog::LogLevel::Verbose, L"feature %1% registered successfully", FeatureText(feature));
    }
    else
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"registering for feature %1% failed with error %2%", FeatureText(feature),
                  static_cast<int>(result));
    }
}

void ConfigurationHub::EndRegistration(FeatureID feature)
{
    boost::uuids::uuid uuid = boost::uuids::nil_uuid();
    {
        std::lock_guard lock(m_mutex);
        const auto signal = m_signals.find(feature);
        // Stops when the feature is already gone or other callbacks are still connected: with two
        // registrations, ending the first returns here and ending the second goes on to withdraw
        // the feature.
        if (signal == m_signals.end() || signal->second->SlotCount() != 0)
        {
            return;
        }
        m_signals.erase(signal);
        const auto id = m_registrationIds.find(feature);
        if (id != m_registrationIds.end())
        {
            uuid = id->second;
            m_registrationIds.erase(id);
        }
    }
    if (uuid.is_nil())
    {
        return;
    }
    qvbcommand::BCommand command(kCommandType, kCommandClass, nullptr);
    // The parameter ids are the reverse of the register command: here the uuid is 4 and the
    // feature 5.
    command.SetParamUInt32(configuration_hub::kAction, UnregisterFeature);
    command.SetParamUuid(configuration_hub::unregister_feature::kUuid, uuid);
    command.SetParamUInt32(configuration_hub::unregister_feature::kFeature, static_cast<std::uint32_t>(feature));
    SendToConfigurationHandler(command, {});
}

void ConfigurationHub::HandleIPCConnect()
{
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"renew feature registrations");
    std::map<FeatureID, boost::uuids::uuid> registrations;
    {
        std::lock_guard lock(m_mutex);
        registrations = m_registrationIds;
    }
    // Sent without the mutex: the sender may answer at once on this thread.
    for (const auto& [feature, uuid] : registrations)
    {
        SendRegistration(feature, uuid);
    }
}

boost::uuids::uuid ConfigurationHub::GetRegistrationId(FeatureID feature)
{
    std::lock_guard lock(m_mutex);
    // Uses find because operator[] would insert a nil uuid, which HandleIPCConnect would then send
    // as a registration.
    const auto id = m_registrationIds.find(feature);
    return id == m_registrationIds.end() ? boost::uuids::nil_uuid() : id->second;
}

void ConfigurationHub::HandleIPCResponse(const qvbcommand::BCommandPtr& command)
{
    if (!command)
    {
        return;
    }
    const auto [actionSize, action] = command->GetParamUInt32(configuration_hub::kAction);
    if (command->GetCommandClass() != kCommandClass || command->GetCommandType() != kCommandType || actionSize == 0 ||
        action != FeatureData)
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"virtual void qvconfiguration::ConfigurationHub::HandleIPCResponse(const qvbcommand::BCommand&): "
               L"Unexpected command %1% or action type",
               command->ToString());
        return;
    }
    const auto feature =
        static_cast<FeatureID>(command->GetParamUInt32(configuration_hub::feature_data::kFeature).second);
    // The shared pointer keeps the signal alive during Emit even if a callback ends the last
    // registration and EndRegistration erases the map entry.
    std::shared_ptr<FeatureSignal> signal;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_signals.find(feature);
        if (found != m_signals.end())
        {
            signal = found->second;
        }
    }
    if (signal && signal->SlotCount() != 0)
    {
        signal->Emit(command->GetParamVectorOfByteArray(configuration_hub::feature_data::kData).second);
    }
}

}  // namespace qvconfiguration
