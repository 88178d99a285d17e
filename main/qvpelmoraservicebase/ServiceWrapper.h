#pragma once

// The service frame: runs the service between its start and stop callbacks
// and, once it has stopped, ends every recurring timer and the process-wide
// I/O service. The platform frame (ServiceWrapperLin) does the rest.
//
// Thread safety: the static configuration is set by CommonMain before Run;
// everything runs on the main thread but the watchdog report, which the
// watchdog's thread reads under its own mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qvversion/BuildVersion.h"

namespace qvpelmoraservicebase
{

inline const std::wstring kNotSet = L"NOT_SET";

// How long Run waits, after the stop, for the session lookups to end before
// it ends the process without them (see OwnSessionCache).
inline constexpr std::chrono::seconds kSessionLookupExitWait{1};

// The exit status of a run that started and stopped, but whose stop could
// not keep everything the service held (a final save failed). A start
// that failed ends with 1.
inline constexpr int kExitStopLostData = 2;

class ServiceWrapper
{
public:
    using Callback = std::function<void()>;
    // True when the stop kept everything the service held; false makes the
    // run end with kExitStopLostData.
    using StopCallback = std::function<bool()>;

    static std::wstring s_ServiceName;
    static std::wstring s_ServiceDisplayName;
    static std::uint8_t s_StatisticsAlias;
    static bool s_DaemonizeAllowed;
    static Callback s_StartCallback;
    static StopCallback s_StopCallback;

    virtual ~ServiceWrapper() = default;

    int Run(std::vector<std::wstring>& args);
    // What the shutdown watchdog says when it expires, before it ends the
    // process: the stop callback sets it to count what it has not saved yet,
    // and clears it. Any thread. It answers the exit status the stop would
    // have ended with (0, or kExitStopLostData) when it finds every save
    // done, so that the end does not take a stop that kept everything for
    // one that lost data; none while a save is not done.
    using WatchdogReport = std::function<std::optional<int>()>;
    static void SetWatchdogReport(WatchdogReport report);
    static WatchdogReport GetWatchdogReport();
    virtual void RequestStop(bool restart) = 0;
    // The start callback calls this as soon as the logger has named its
    // files, before it starts any work: a crash from then on is logged in
    // them, not only once the whole start has returned.
    virtual void OnLogFilesNamed() {}

protected:
    virtual int RunInternal(std::vector<std::wstring>& args) = 0;
};

}  // namespace qvpelmoraservicebase
