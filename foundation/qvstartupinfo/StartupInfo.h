#pragma once

// The start-up block at the top of every log file: start time, version,
// identity, log level, processor, operating system, IP addresses, machine
// identifiers, proxy settings. Collected anew each time the logger asks, so
// every block shows the values of that moment (the level name stays the
// one given at construction). Never shows a secret: the proxy line holds
// type, address and user name only.
//
// Thread safety: GetStartupInfo may be called from any thread, one call at
// a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/qvlogging/IStartupInfo.h"
#include "foundation/qvsettingsapi/ISettingsAccess.h"
#include "foundation/qvversion/BuildVersion.h"

namespace qvstartupinfo
{

// The machine facts the block shows; the defaults read the running system.
struct SystemFacts
{
    // Local time with the zone's offset: "2024/03/07 09:05:02.045 (UTC+1:00)".
    std::function<std::wstring()> startTime;
    // UTF-8.
    std::function<std::string()> cpuModelName;
    // At most four characters.
    std::function<std::wstring()> cpuExtensions;
    std::function<std::wstring()> osName;
    // Comma-joined IPv4 addresses.
    std::function<std::wstring()> ipAddresses;
    // Ends with "/".
    std::function<std::wstring()> executableDirectory;

    static SystemFacts FromSystem();
};

class StartupInfo : public qvlogging::IStartupInfo
{
public:
    // The "MID:" and "MIDv:" values.
    using MachineIdentifierProvider = std::function<std::pair<std::wstring, std::wstring>()>;
    // The client id ("ID:") and the "IC:" value.
    using IdentityProvider = std::function<std::pair<std::uint32_t, std::int32_t>()>;

    StartupInfo(std::weak_ptr<qvsettingsapi::ISettingsAccess> settings, MachineIdentifierProvider machineIdentifiers,
                IdentityProvider identity, std::wstring levelName, qvversion::BuildVersion version,
                SystemFacts facts = SystemFacts::FromSystem());

    // Throws std::bad_function_call when a provider is empty.
    void GetStartupInfo(Entries& entries) override;

protected:
    // Further version lines; none here.
    virtual void AddVersionLines(Entries& entries);
    // Platform lines; none here.
    virtual void AddPlatformLines(Entries& entries);
    // "OS:".
    virtual void AddOSLine(Entries& entries);

    const SystemFacts& Facts() const { return facts_; }

private:
    const std::weak_ptr<qvsettingsapi::ISettingsAccess> settings_;
    const MachineIdentifierProvider machineIdentifiers_;
    const IdentityProvider identity_;
    const std::wstring levelName_;
    const qvversion::BuildVersion version_;
    const SystemFacts facts_;
};

// Adds "AppPath:" with the executable's folder.
class StartupInfoLinux : public StartupInfo
{
public:
    using StartupInfo::StartupInfo;

protected:
    void AddPlatformLines(Entries& entries) override;
};

// The service's providers: the client id and "ClientIC" from the settings
// (0 and 0 once they are gone), and no machine identifiers.
StartupInfo::IdentityProvider MakeSettingsIdentityProvider(std::weak_ptr<qvsettingsapi::ISettingsAccess> settings);
StartupInfo::MachineIdentifierProvider MakeEmptyMachineIdentifierProvider();

}  // namespace qvstartupinfo
