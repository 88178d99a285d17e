/*
 * Turns the raw items the hub delivers for one feature into typed values that can be read by key.
 * RegisterForFeature gives the hub two callbacks: one stores the registration that keeps the
 * subscription alive, the other feeds OnFeatureData. That method decodes the items, swaps the
 * finished table in and then posts the owner's callback, which carries no data, so the owner
 * fetches the new values through GetFeatureValue.
 */
#include "settings/qvconfiguration/ConfigurationAdapter.h"

#include <utility>

#include "ipc/qvbcommand/BCommand.h"

namespace qvconfiguration
{

ConfigurationAdapter::ConfigurationAdapter(FeatureID feature, std::shared_ptr<IConfigurationHub> hub,
                                           qvstd::nn_shared_ptr<qvasyncwrapper::IDispatcher> dispatcher)
    : m_feature(feature), m_hub(std::move(hub)), m_dispatcher(std::move(dispatcher))
{
}

void ConfigurationAdapter::RegisterForFeature()
{
    // The hub keeps the data callback for as long as the registration stored here lives, so a
    // strong pointer in it would keep the adapter alive through its own registration.
    const std::weak_ptr<ConfigurationAdapter> weakSelf = shared_from_this();
    if (!m_hub)
    {
        return;
    }
    m_hub->RegisterForFeature(
        m_feature,
        [weakSelf](const std::shared_ptr<FeatureRegistration>& registration) {
            if (const auto self = weakSelf.lock())
            {
                const std::lock_guard<std::mutex> lock(self->m_registrationMutex);
                self->m_registration = registration;
            }
        },
        [weakSelf](const std::vector<qvstd::ByteArray>& items) {
            if (const auto self = weakSelf.lock())
            {
                self->OnFeatureData(items);
            }
        });
}

void ConfigurationAdapter::SetDataChangedCallback(std::function<void()> callback)
{
    const std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_dataChanged = std::move(callback);
}

FeatureValue ConfigurationAdapter::GetFeatureValue(std::uint32_t key) const
{
    const std::lock_guard<std::mutex> lock(m_dataMutex);
    const auto found = m_values.find(key);
    return found != m_values.end() ? found->second : FeatureValue{};
}

FeatureValue ConfigurationAdapter::DecodeValue(int type, const qvstd::ByteArray& value) const
{
    const std::size_t size = value.IsEmpty() ? 0 : value.size();
    FeatureValue entry;
    // The declared type stays even when the bytes do not fit it: an int32 sent with 2 bytes reads
    // as 0, yet HasValue() is true.
    entry.type = type;
    switch (type)
    {
        case FeatureValue::kByteArray:
            entry.value = value;
            break;
        case FeatureValue::kBool:
            entry.value = size >= 1 && value.Data()[0] != 0;
            break;
        case FeatureValue::kInt32:
            entry.value = size == 4 ? qvbcommand::DeserializeInteger(value) : std::int32_t{0};
            break;
        case FeatureValue::kText:
            entry.value = size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(value.Data()), size);
            break;
        default:
            break;
    }
    return entry;
}

void ConfigurationAdapter::OnFeatureData(const std::vector<qvstd::ByteArray>& items)
{
    const ValueTypes types = GetValueTypes();
    std::map<std::uint32_t, FeatureValue> table;
    for (const qvstd::ByteArray& item : items)
    {
        std::uint32_t key = 0;
        FeatureValue entry;
        qvbcommand::BCommand command;
        if (command.TryDeserialize(item) && command.GetCommandClass() == kItemCommandClass &&
            command.GetCommandType() == kItemCommandType)
        {
            const auto keyParam = command.GetParamData(kItemParamKey);
            if (keyParam.first != nullptr && keyParam.second == 4)
            {
                key = command.GetParamUInt32(kItemParamKey).second;
            }
            const auto declared = types.find(key);
            if (declared != types.end())
            {
                entry = DecodeValue(declared->second, command.GetParamByteArray(kItemParamValue));
            }
        }
        // emplace keeps the first item of a key: of two items for key 5 the second is dropped.
        // Undeclared keys go in with type 0, which reads the same as an absent key.
        table.emplace(key, std::move(entry));
    }

    {
        const std::lock_guard<std::mutex> lock(m_dataMutex);
        m_values.swap(table);
    }
    // After the swap this holds the old values, which are freed here with the mutex already
    // released.
    table.clear();

    std::function<void()> callback;
    {
        const std::lock_guard<std::mutex> lock(m_callbackMutex);
        callback = m_dataChanged;
    }
    if (callback)
    {
        m_dispatcher->Post(std::move(callback));
    }
}

}  // namespace qvconfiguration
