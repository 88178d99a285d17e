/*
 * Unpacks a message nested two deep: the outer command carries the policy's identity and a list of
 * byte blocks, and each block is again a serialised command holding one entry. Failure is
 * contained by level: bad outer bytes end the whole read with a default container, a bad block
 * costs that entry alone.
 */
#include "settings/qvhelper/SettingsIPCContainer.h"

#include <exception>

#include "foundation/qvapplog/Log.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvhelper/BCommandPropertyVariantHelper.h"
#include "settings/qvhelper/SettingsDeliveryProtocol.h"

namespace qvhelper
{

SettingsIPCContainer SettingsIPCContainerDeserialize(const qvstd::ByteArray& bytes, bool* valid)
{
    // Cleared before parsing, so the early return below reports failure without touching it again;
    // it turns true at the end even when entries were skipped.
    if (valid != nullptr)
    {
        *valid = false;
    }
    SettingsIPCContainer container;
    qvbcommand::BCommand command;
    try
    {
        // Its entries share the command's block rather than copy it.
        command.Deserialize(bytes);
    }
    catch (const std::exception& e)
    {
        // The main daemon's bytes: a line per container it sends, or per entry.
        QV_LOG_EXCEPTION(L"SettingsIPCContainerDeserialize bcmd.Deserialize()", e);
        return container;
    }

    // A uuid counts only when its stored size is 16 bytes; otherwise the id stays nil, and the
    // version id below stays empty.
    const auto [idSize, id] = command.GetParamUuid(settings_delivery::container::kId);
    if (idSize == 16)
    {
        container.id = id;
    }
    container.priority = command.GetParamUInt32(settings_delivery::container::kPriority).second;
    container.name = command.GetParamUtf8String(settings_delivery::container::kName).second;
    const auto [versionSize, version] = command.GetParamUuid(settings_delivery::container::kVersionId);
    if (versionSize == 16)
    {
        container.versionId = version;
    }

    for (const qvstd::ByteArray& itemBytes :
         command.GetParamVectorOfByteArray(settings_delivery::container::kEntries).second)
    {
        try
        {
            qvbcommand::BCommand item;
            item.Deserialize(itemBytes);
            std::wstring key = item.GetParamString(settings_delivery::container_entry::kKey).second;
            PropertyValue value(
                BCommandPropertyVariantHelper::GetParamVariant(item, settings_delivery::container_entry::kValue,
                                                               settings_delivery::container_entry::kValueType)
                    .second);
            const bool flag = item.GetParamBool(settings_delivery::container_entry::kFlag).second;
            // Reached only once key, value and flag have been read, so a throw leaves no
            // half-filled entry. For a repeated key the later entry wins.
            container.entries[std::move(key)] = {std::move(value), flag};
        }
        catch (const std::exception& e)
        {
            QV_LOG_EXCEPTION(L"SettingsIPCContainerDeserialize bcmd.Deserialize()", e);
        }
    }
    if (valid != nullptr)
    {
        *valid = true;
    }
    return container;
}

}  // namespace qvhelper
