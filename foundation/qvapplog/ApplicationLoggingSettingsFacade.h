#pragma once

// The logger's settings, read and written through the settings object.
// Every operation locks the weak reference first; once the settings object
// is gone the getters answer 0, false or empty and the setters do nothing.
//
// Thread safety: any thread. A pause set that arrives while one runs (also
// one the settings observers trigger from inside the first) does nothing.

#include <atomic>
#include <memory>
#include <string>

#include "foundation/qvapplog/ILogSettings.h"
#include "foundation/qvsettingsapi/ISettingsAccess.h"

namespace qvapplog
{

inline constexpr const wchar_t* kLoggingKey = L"Logging";
inline constexpr const wchar_t* kLogLevelKey = L"Log_Level";
inline constexpr const wchar_t* kLogDirectoryKey = L"Log_Directory";
inline constexpr const wchar_t* kLoggingIsPausedKey = L"Logging_Is_Paused";
inline constexpr const wchar_t* kLogLevelVerboseStartedKey = L"LogLevelVerboseStarted";
inline constexpr const wchar_t* kMaxLogFileSizeKey = L"MaxLogFileSize";
// The maximum file size the service reads (megabytes).
inline constexpr const wchar_t* kMaxServiceLogFileSizeKey = L"MaxPelmoraLogfileSize";

class ApplicationLoggingSettingsFacade : public ILogSettings
{
public:
    ApplicationLoggingSettingsFacade(std::weak_ptr<qvsettingsapi::ISettingsAccess> settings,
                                     std::wstring maxFileSizeKey);

    std::int32_t GetLogLevel() override;
    // Throws std::bad_variant_access when the default is not an integer.
    std::int32_t GetDefaultLogLevel() override;
    std::wstring GetLogLevelVerboseStarted() override;
    std::wstring GetDefaultLogLevelVerboseStarted() override;
    bool IsLoggingPaused() override;
    std::int32_t GetMaxLogFileSize() override;
    void SetLogLevel(std::int32_t level) override;
    void SetLogLevelVerboseStarted(const std::wstring& text) override;
    void SetLoggingPaused(bool paused) override;

private:
    const std::weak_ptr<qvsettingsapi::ISettingsAccess> settings_;
    const std::wstring maxFileSizeKey_;
    std::atomic<bool> settingPause_{false};
};

std::unique_ptr<ILogSettings> MakeApplicationLoggingSettingsFacade(
    const std::shared_ptr<qvsettingsapi::ISettingsAccess>& settings, const std::wstring& maxFileSizeKey);

}  // namespace qvapplog
