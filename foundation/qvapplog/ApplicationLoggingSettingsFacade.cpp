/*
 * Carries the logger's settings to and from a settings object that it does not own. Each call
 * holds a strong reference until it returns, so the object cannot vanish between the check and the
 * use. Pause writes also pass through an atomic flag that drops overlapping ones; the other
 * setters write straight through.
 */
#include "foundation/qvapplog/ApplicationLoggingSettingsFacade.h"

#include <utility>
#include <variant>

namespace qvapplog
{
namespace
{

// A value that holds another type, such as an integer, gives empty text; get_if returns null there
// where std::get would throw.
std::wstring AsText(const qvsettingsapi::SettingValue& value)
{
    const std::wstring* text = std::get_if<std::wstring>(&value);
    return text != nullptr ? *text : std::wstring();
}

}  // namespace

ApplicationLoggingSettingsFacade::ApplicationLoggingSettingsFacade(
    std::weak_ptr<qvsettingsapi::ISettingsAccess> settings, std::wstring maxFileSizeKey)
    : settings_(std::move(settings)), maxFileSizeKey_(std::move(maxFileSizeKey))
{
}

std::int32_t ApplicationLoggingSettingsFacade::GetLogLevel()
{
    const auto settings = settings_.lock();
    return settings ? settings->GetInt(kLogLevelKey) : 0;
}

std::int32_t ApplicationLoggingSettingsFacade::GetDefaultLogLevel()
{
    const auto settings = settings_.lock();
    return settings ? std::get<std::int32_t>(settings->GetDefaultValue(kLogLevelKey)) : 0;
}

std::wstring ApplicationLoggingSettingsFacade::GetLogLevelVerboseStarted()
{
    const auto settings = settings_.lock();
    return settings ? AsText(settings->GetValue(kLogLevelVerboseStartedKey)) : std::wstring();
}

std::wstring ApplicationLoggingSettingsFacade::GetDefaultLogLevelVerboseStarted()
{
    const auto settings = settings_.lock();
    return settings ? AsText(settings->GetDefaultValue(kLogLevelVerboseStartedKey)) : std::wstring();
}

bool ApplicationLoggingSettingsFacade::IsLoggingPaused()
{
    const auto settings = settings_.lock();
    if (!settings)
    {
        return false;
    }
    // Read as a variant so that a value of another type counts as not paused.
    const qvsettingsapi::SettingValue value = settings->GetValue(kLoggingIsPausedKey);
    const bool* paused = std::get_if<bool>(&value);
    return paused != nullptr && *paused;
}

std::int32_t ApplicationLoggingSettingsFacade::GetMaxLogFileSize()
{
    const auto settings = settings_.lock();
    return settings ? settings->GetInt(maxFileSizeKey_) : 0;
}

void ApplicationLoggingSettingsFacade::SetLogLevel(std::int32_t level)
{
    if (const auto settings = settings_.lock())
    {
        settings->SetValue(kLogLevelKey, level);
    }
}

void ApplicationLoggingSettingsFacade::SetLogLevelVerboseStarted(const std::wstring& text)
{
    if (const auto settings = settings_.lock())
    {
        settings->SetValue(kLogLevelVerboseStartedKey, text);
    }
}

void ApplicationLoggingSettingsFacade::SetLoggingPaused(bool paused)
{
    const auto settings = settings_.lock();
    if (!settings)
    {
        return;
    }
    // exchange returns the previous value, so one caller gets false and goes on. If an observer of
    // a running SetLoggingPaused(true) calls SetLoggingPaused(false), it gets true and returns;
    // its false is dropped, not queued.
    if (settingPause_.exchange(true))
    {
        return;
    }
    // Clears the flag on scope exit, also when SetValue throws; a flag left set would make later
    // pause changes do nothing.
    struct Release
    {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
    } release{settingPause_};
    settings->SetValue(kLoggingIsPausedKey, paused);
}

std::unique_ptr<ILogSettings> MakeApplicationLoggingSettingsFacade(
    const std::shared_ptr<qvsettingsapi::ISettingsAccess>& settings, const std::wstring& maxFileSizeKey)
{
    // The shared pointer becomes a weak one here, so the caller must keep the settings object
    // alive elsewhere.
    return std::make_unique<ApplicationLoggingSettingsFacade>(settings, maxFileSizeKey);
}

}  // namespace qvapplog
