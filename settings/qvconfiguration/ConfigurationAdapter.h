#pragma once

// Base of a component that wants one configuration feature as a table of
// typed values: registers at the hub, decodes every delivery into a fresh
// table that replaces the old one, and posts the owner's data-changed
// callback to a dispatcher.
//
// Thread safety: deliveries arrive on the hub's delivery thread; the data
// mutex makes the table swap atomic for GetFeatureValue on any thread. The
// callback never runs under a mutex of the adapter.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "foundation/qvstd/ByteArray.h"
#include "foundation/qvstd/Nn.h"
#include "foundation/qvstd/SignalConnection.h"
#include "settings/qvconfiguration/IConfigurationHub.h"

namespace qvconfiguration
{

struct FeatureValue
{
    enum Type : int
    {
        kNone = 0,
        kByteArray = 1,
        kBool = 2,
        kInt32 = 3,
        kText = 4,
    };
    using Value = std::variant<std::monostate, qvstd::ByteArray, bool, std::int32_t, std::string>;

    int type = kNone;
    Value value;

    bool HasValue() const { return type != kNone; }
};

class ConfigurationAdapter : public std::enable_shared_from_this<ConfigurationAdapter>
{
public:
    using ValueTypes = std::map<std::uint32_t, int>;

    // A feature data item is a serialised command of this class and type:
    // parameter 1 the value key, parameter 2 the value.
    static constexpr std::uint8_t kItemCommandClass = 37;
    static constexpr std::uint8_t kItemCommandType = 6;
    static constexpr std::uint8_t kItemParamKey = 1;
    static constexpr std::uint8_t kItemParamValue = 2;

    ConfigurationAdapter(FeatureID feature, std::shared_ptr<IConfigurationHub> hub,
                         qvstd::nn_shared_ptr<qvasyncwrapper::IDispatcher> dispatcher);
    virtual ~ConfigurationAdapter() = default;
    ConfigurationAdapter(const ConfigurationAdapter&) = delete;
    ConfigurationAdapter& operator=(const ConfigurationAdapter&) = delete;

    // The values the derived class expects, by key (type codes 1 to 4).
    virtual ValueTypes GetValueTypes() = 0;

    // Needs the adapter owned by a shared pointer (std::bad_weak_ptr
    // otherwise).
    void RegisterForFeature();
    void SetDataChangedCallback(std::function<void()> callback);
    // Type code 0 and no value for a key the table does not hold.
    FeatureValue GetFeatureValue(std::uint32_t key) const;
    void OnFeatureData(const std::vector<qvstd::ByteArray>& items);

private:
    FeatureValue DecodeValue(int type, const qvstd::ByteArray& value) const;

    const FeatureID m_feature;
    const std::shared_ptr<IConfigurationHub> m_hub;
    const qvstd::nn_shared_ptr<qvasyncwrapper::IDispatcher> m_dispatcher;

    std::mutex m_registrationMutex;
    std::shared_ptr<FeatureRegistration> m_registration;

    mutable std::mutex m_dataMutex;
    std::map<std::uint32_t, FeatureValue> m_values;

    std::mutex m_callbackMutex;
    std::function<void()> m_dataChanged;
};

}  // namespace qvconfiguration
