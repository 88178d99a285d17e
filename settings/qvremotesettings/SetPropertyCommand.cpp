#include "settings/qvremotesettings/SetPropertyCommand.h"

#include <exception>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvhelper/BCommandPropertyVariantHelper.h"

namespace qvremotesettings
{

bool ApplySetPropertyCommand(qvsettings::ISettings& settings, const qvbcommand::BCommand& command)
{
    QV_LOG(qvapplog::LogLevel::Verbose, L"InterProcessWrapper::ProcessControlCommand(): Received Control_SetProperty");
    std::wstring key;
    qvsettings::PropertyValue value;
    qvsettings::PropertyValue second;
    namespace param = qvhelper::settings_delivery::set_property;
    try
    {
        key = command.GetParamString(param::kKey).second;
        value =
            qvhelper::BCommandPropertyVariantHelper::GetParamVariant(command, param::kValue, param::kValueType).second;
        if (command.HasParam(param::kSecondValue))
        {
            second = qvhelper::BCommandPropertyVariantHelper::GetParamVariant(command, param::kSecondValue,
                                                                              param::kSecondValueType)
                         .second;
        }
    }
    catch (const std::exception& e)
    {
        // Once per command the main daemon sends, with its text.
        QV_LOG_FN(qvapplog::LogLevel::Error, L"unreadable Control_SetProperty for '%1%': %2%", key,
                  qvstd::Utf8ToWide(e.what()));
        return false;
    }
    settings.SetPropertyFromIpc(key, second, value);
    return true;
}

}  // namespace qvremotesettings
