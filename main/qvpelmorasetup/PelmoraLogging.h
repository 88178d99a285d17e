#pragma once

// The service's holder of the process-wide logger: created first thing in
// CommonMain so that everything after it can log, configured from the
// settings once they exist, shut down by the stop callback. Lines written
// before InitLogging are kept and go to the files it names; InitLogging
// says once on standard error where they go.
//
// Thread safety: construction, InitLogging and Shutdown on the main thread.

#include <boost/filesystem/path.hpp>
#include <memory>
#include <optional>
#include <string>

#include "foundation/qvapplog/ILoggingImpl.h"
#include "foundation/qvstd/Nn.h"
#include "foundation/qvversion/BuildVersion.h"
#include "settings/qvsettings/ISettings.h"

namespace qvsettings
{
class SettingsAccessAdapter;
}

namespace qvpelmorasetup
{

class PelmoraLogging
{
public:
    // The service's tag in every log line.
    static constexpr wchar_t kProcessTag = L'M';

    PelmoraLogging();
    ~PelmoraLogging();
    PelmoraLogging(const PelmoraLogging&) = delete;
    PelmoraLogging& operator=(const PelmoraLogging&) = delete;

    void InitLogging(const qvversion::BuildVersion& version,
                     const std::shared_ptr<qvsettings::SettingsAccessAdapter>& settingsAccess,
                     const qvstd::nn<std::shared_ptr<qvsettings::ISettings>>& settings, const std::wstring& logfile,
                     const std::wstring& secondLogfile, const std::wstring& oldLogfile, wchar_t processTag,
                     const std::optional<boost::filesystem::path>& logDirectory);
    void Shutdown();
    // Before InitLogging, in a process that ends right after its lines (it
    // did not start).
    void SetEndingSoon();

    const std::shared_ptr<qvapplog::ILoggingImpl>& GetLogger() const { return m_Logger; }

private:
    // Once, on standard error (the starter's, also of a detaching start,
    // whose streams stay the starter's until the start is done): where the
    // lines go, or that logging is off or paused. Not in a process that
    // ends without starting.
    void SayWhereTheLogGoes();

    std::shared_ptr<qvapplog::ILoggingImpl> m_Logger;
    bool m_ToldWhere = false;
    bool m_EndingSoon = false;
};

}  // namespace qvpelmorasetup
