/*
 * Brings up the process-wide logger in two phases. The constructor creates it and makes it global
 * with its on/off decision held; InitLogging then gives it its directory, file names, level and
 * startup info from the settings, and only after that lifts the hold and applies the on/off
 * setting. InitLogging ends by saying on standard error where the lines go, unless SetEndingSoon
 * was called before it.
 */
#include "main/qvpelmorasetup/PelmoraLogging.h"

#include <cstdio>
#include <string>

#include "foundation/qvapplog/ApplicationLoggingSettingsFacade.h"
#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvapplog/LogText.h"
#include "foundation/qvapplog/LoggingFactory.h"
#include "foundation/qvapplog/LoggingImpl.h"
#include "foundation/qvstartupinfo/StartupInfo.h"
#include "foundation/qvstd/StringConversion.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"

namespace qvpelmorasetup
{

PelmoraLogging::PelmoraLogging() : m_Logger(qvapplog::LoggingFactory::CreateLoggingInterfaceInstance())
{
    // The settings switch logging on while they load, before InitLogging
    // has named this service's files: until then every line is kept.
    m_Logger->SetDecisionHeld(true);
    // Global only once the hold is set, so no line logged through it can arrive before the hold.
    qvapplog::LoggingImpl::MakeGlobal(m_Logger);
}

PelmoraLogging::~PelmoraLogging() = default;

void PelmoraLogging::InitLogging(const qvversion::BuildVersion& version,
                                 const std::shared_ptr<qvsettings::SettingsAccessAdapter>& settingsAccess,
                                 const qvstd::nn<std::shared_ptr<qvsettings::ISettings>>& settings,
                                 const std::wstring& logfile, const std::wstring& secondLogfile,
                                 const std::wstring& oldLogfile, wchar_t processTag,
                                 const std::optional<boost::filesystem::path>& logDirectory)
{
    m_Logger->SetLogSettings(qvapplog::MakeApplicationLoggingSettingsFacade(settingsAccess, L"MaxPelmoraLogfileSize"));
    m_Logger->SetProcessTag(processTag);
    // An empty path counts as none given: both fall back to the "Log_Directory" setting, while any
    // other path overrides it.
    if (logDirectory && !logDirectory->empty())
    {
        m_Logger->SetLogDirectory(logDirectory->wstring());
    }
    else
    {
        m_Logger->SetLogDirectory(settings->GetString(L"Log_Directory"));
    }
    m_Logger->SetLogFileNames(logfile, secondLogfile, oldLogfile);
    m_Logger->SetLogLevel(settings->GetInt(L"Log_Level"));
    // Read back from the logger, so the startup info names the level the logger reports, not the
    // raw setting.
    const std::wstring levelName = qvapplog::LogLevelToString(m_Logger->GetLogLevel());
    const std::weak_ptr<qvsettingsapi::ISettingsAccess> weakAccess = settingsAccess;
    m_Logger->SetStartupInfo(std::make_shared<qvstartupinfo::StartupInfoLinux>(
        weakAccess, qvstartupinfo::MakeEmptyMachineIdentifierProvider(),
        qvstartupinfo::MakeSettingsIdentityProvider(weakAccess), levelName, version));
    m_Logger->WriteStartupInfo();
    m_Logger->SetPaused(settings->GetBool(L"Logging_Is_Paused"));
    // Directory, file names, level and pause state must be set by now, since the hold no longer
    // covers a half-configured logger.
    m_Logger->SetDecisionHeld(false);
    m_Logger->SetLoggingEnabled(settings->GetBool(L"Logging"));
    SayWhereTheLogGoes();
}

void PelmoraLogging::SayWhereTheLogGoes()
{
    // A process that does not start said why it ends; nothing more.
    if (m_ToldWhere || m_EndingSoon)
    {
        return;
    }
    // Set before anything is said, so a second InitLogging stays silent even if it changed the
    // path.
    m_ToldWhere = true;
    const std::string path = qvstd::WideToUtf8(m_Logger->GetCurrentLogFilePath());
    // Off is tested before paused: with "Logging" false and "Logging_Is_Paused" true, only the
    // "off" line appears.
    if (!m_Logger->IsLoggingEnabled())
    {
        qvapplog::WriteStderrLine("PelmoraMonitoring: logging is off (setting \"Logging\")");
    }
    else if (m_Logger->IsPaused())
    {
        qvapplog::WriteStderrLine("PelmoraMonitoring: logging is paused (setting \"Logging_Is_Paused\")");
    }
    else if (!path.empty())
    {
        qvapplog::WriteStderrLine("PelmoraMonitoring: logging to " + path);
    }
    // Without a file the logger said so itself, with the paths it tried.
    std::fflush(stderr);
}

void PelmoraLogging::SetEndingSoon()
{
    m_EndingSoon = true;
    m_Logger->SetEndingSoon();
}

void PelmoraLogging::Shutdown()
{
    m_Logger->Shutdown();
}

}  // namespace qvpelmorasetup
