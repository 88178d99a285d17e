#pragma once

// Registration of a process's components for configuration features of the
// main daemon's configuration handler, and decision data of the own OS
// session. Everything travels as class-1 commands of type 110.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/SignalConnection.h"
#include "ipc/qvclientbase/BCommandCallback.h"
#include "ipc/qvconfiguration/FeatureID.h"
#include "ipc/qvinterprocessbase/IIpcConfigurationHub.h"

namespace qvconfiguration
{

class FeatureRegistration;

// Alternatives 1 (int32), 2 (narrow text), 9 (int64) and 11 (uint64) can be
// sent; the others are reported and sent without a value.
using DecisionValue = std::variant<std::monostate, std::int32_t, std::string, bool, double, float, std::int16_t,
                                   std::uint16_t, std::uint32_t, std::int64_t, std::int8_t, std::uint64_t>;
using DecisionValueMap = std::map<std::uint32_t, DecisionValue>;

using RegisteredCallback = std::function<void(const std::shared_ptr<FeatureRegistration>&)>;
using FeatureDataCallback = std::function<void(const std::vector<qvstd::ByteArray>&)>;

class IConfigurationHub : public qvinterprocessbase::IIpcConfigurationHub
{
public:
    // onData runs on the thread that delivers the feature's data, for as
    // long as the registration handed to onRegistered lives.
    virtual void RegisterForFeature(FeatureID feature, RegisteredCallback onRegistered, FeatureDataCallback onData) = 0;
    virtual void SetDecisionDataValue(const DecisionValueMap& values) = 0;
    virtual void ClearDecisionDataValue(const std::vector<std::uint32_t>& keys) = 0;
    virtual void SendToConfigurationHandler(qvbcommand::BCommand& command,
                                            qvclientbase::BCommandCallback::Function callback) = 0;
};

// Keeps a component's data callback connected; its destruction ends the
// registration (the hub withdraws the feature when it was the last one).
class FeatureRegistration
{
public:
    FeatureRegistration(qvstd::SignalConnection connection, std::function<void()> end);
    ~FeatureRegistration();
    FeatureRegistration(const FeatureRegistration&) = delete;
    FeatureRegistration& operator=(const FeatureRegistration&) = delete;

private:
    qvstd::SignalConnection m_connection;
    std::function<void()> m_end;
};

}  // namespace qvconfiguration
