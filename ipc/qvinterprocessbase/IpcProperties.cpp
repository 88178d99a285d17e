/*
 * Declares the settings the IPC link depends on and reads them back in checked form. Declaration
 * and reading both take their fallback from IpcAuthSettings::Defaults(), so the declared default
 * and the one used for a malformed value stay the same. No state is kept here; each call works on
 * the settings object it is handed.
 */
#include "ipc/qvinterprocessbase/IpcProperties.h"

#include "foundation/qvapplog/Log.h"

namespace qvinterprocessbase
{

namespace
{

qvstd::SecretByteArray ConstantOrDefault(IIpcSettingsReader& settings, const wchar_t* key,
                                         const qvstd::SecretByteArray& fallback)
{
    qvstd::ByteArray value = settings.GetByteArray(key);
    if (value.size() == 16)
    {
        return qvstd::SecretByteArray(std::move(value));
    }
    // An empty value falls back silently. A wrong length, say 15 bytes, is logged with the key and
    // the length only, since the value is a secret.
    if (!value.IsEmpty())
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"%1% must hold 16 bytes, has %2%; using the default", key, value.size());
    }
    return fallback;
}

}  // namespace

void RegisterIpcProperties(IIpcPropertyDeclarer& declarer)
{
    const IpcAuthSettings defaults = IpcAuthSettings::Defaults();
    declarer.DeclareProperty(IpcSettingKeys::kPort, std::int32_t{kDefaultIpcPort}, kPortFlags);
    declarer.DeclareProperty(IpcSettingKeys::kSharedMemoryIpc, false, kSharedMemoryFlags);
    declarer.DeclareProperty(IpcSettingKeys::kSharedMemoryIpcFallback, true, kSharedMemoryFlags);
    declarer.DeclareProperty(IpcSettingKeys::kAuthServiceAnswerConstant, defaults.serviceAnswerConstant.Get(),
                             kAuthConstantFlags);
    declarer.DeclareProperty(IpcSettingKeys::kAuthClientAnswerConstant, defaults.clientAnswerConstant.Get(),
                             kAuthConstantFlags);
}

IpcAuthSettings ReadIpcAuthSettings(IIpcSettingsReader& settings)
{
    const IpcAuthSettings defaults = IpcAuthSettings::Defaults();
    IpcAuthSettings result;
    result.serviceAnswerConstant =
        ConstantOrDefault(settings, IpcSettingKeys::kAuthServiceAnswerConstant, defaults.serviceAnswerConstant);
    result.clientAnswerConstant =
        ConstantOrDefault(settings, IpcSettingKeys::kAuthClientAnswerConstant, defaults.clientAnswerConstant);
    return result;
}

std::uint32_t GetClientIdFromSettings(const std::shared_ptr<IIpcSettingsReader>& settings)
{
    if (!settings)
    {
        return 0;
    }
    const auto ofSession = static_cast<std::uint32_t>(settings->GetInt(IpcSettingKeys::kClientIdOfSession));
    // The id 0 counts as not set: 7 for the session and 9 for ClientID give 7, while 0 and 9 give
    // 9. With both at 0 the caller gets 0, the same as without settings.
    if (ofSession != 0)
    {
        return ofSession;
    }
    return static_cast<std::uint32_t>(settings->GetInt(IpcSettingKeys::kClientId));
}

}  // namespace qvinterprocessbase
