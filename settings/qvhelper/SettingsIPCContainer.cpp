#include "settings/qvhelper/SettingsIPCContainer.h"

#include <exception>

#include "foundation/qvapplog/LogFormat.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvhelper/BCommandPropertyVariantHelper.h"

namespace qvhelper
{

SettingsIPCContainer SettingsIPCContainerDeserialize(const qvstd::ByteArray& bytes, bool* valid)
{
    if (valid != nullptr)
    {
        *valid = false;
    }
    SettingsIPCContainer container;
    qvbcommand::BCommand command;
    try
    {
        command.Deserialize(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
    }
    catch (const std::exception& e)
    {
        qvapplog::LogException(L"SettingsIPCContainerDeserialize bcmd.Deserialize()", e);
        return container;
    }

    const auto [idSize, id] = command.GetParamUuid(1);
    if (idSize == 16)
    {
        container.id = id;
    }
    container.priority = command.GetParamUInt32(2).second;
    container.name = command.GetParamUtf8String(3).second;
    const auto [versionSize, version] = command.GetParamUuid(5);
    if (versionSize == 16)
    {
        container.versionId = version;
    }

    for (const qvstd::ByteArray& itemBytes : command.GetParamVectorOfByteArray(4).second)
    {
        try
        {
            qvbcommand::BCommand item;
            item.Deserialize(reinterpret_cast<const char*>(itemBytes.Data()), itemBytes.Size());
            std::wstring key = item.GetParamString(1).second;
            PropertyValue value(BCommandPropertyVariantHelper::GetParamVariant(item, 2, 3).second);
            const bool flag = item.GetParamBool(4).second;
            container.entries[std::move(key)] = {std::move(value), flag};
        }
        catch (const std::exception& e)
        {
            qvapplog::LogException(L"SettingsIPCContainerDeserialize bcmd.Deserialize()", e);
        }
    }
    if (valid != nullptr)
    {
        *valid = true;
    }
    return container;
}

}  // namespace qvhelper
