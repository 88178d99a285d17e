/*
 * Fills the start-up block by appending label and value pairs in a fixed order. Values come from
 * the SystemFacts functions, the two providers and the settings object, which is held weakly and
 * may be gone. Virtual hooks let a derived class add or replace lines at set points, and
 * StartupInfoLinux uses the last of them. Existing entries are neither cleared nor reordered.
 */
#include "foundation/qvstartupinfo/StartupInfo.h"

#include <boost/format.hpp>

#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsysinfo/LocalIPAddresses.h"
#include "foundation/qvsystem/CurrentProcess.h"
#include "foundation/qvsystem/OSName.h"
#include "foundation/qvsystem/ProcessorInfo.h"
#include "foundation/qvtimeutils/TimeText.h"

namespace qvstartupinfo
{

SystemFacts SystemFacts::FromSystem()
{
    // Stores functions, not their results, so each fact is read when a block is built and a caller
    // can replace single facts before handing the struct over.
    SystemFacts facts;
    facts.startTime = [] { return qvtimeutils::FormatLocalTimestamp(false) + qvtimeutils::GetTimeZoneText(false); };
    facts.cpuModelName = [] { return qvsystem::ProcessorInfo().GetModelName(); };
    // CRC-32 comes from zlib's portable table-driven code.
    facts.cpuExtensions = [] { return std::wstring(L"gen"); };
    facts.osName = [] { return qvsystem::GetOSName(); };
    facts.ipAddresses = [] { return qvsysinfo::GetLocalIPAddressesText(0); };
    facts.executableDirectory = [] { return qvsystem::GetExecutableDirectory(); };
    return facts;
}

StartupInfo::StartupInfo(std::weak_ptr<qvsettingsapi::ISettingsAccess> settings,
                         MachineIdentifierProvider machineIdentifiers, IdentityProvider identity,
                         std::wstring levelName, qvversion::BuildVersion version, SystemFacts facts)
    : settings_(std::move(settings)),
      machineIdentifiers_(std::move(machineIdentifiers)),
      identity_(std::move(identity)),
      levelName_(std::move(levelName)),
      version_(std::move(version)),
      facts_(std::move(facts))
{
}

void StartupInfo::GetStartupInfo(Entries& entries)
{
    // Asked before the first entry is added, so a throwing identity provider leaves `entries` as
    // it was. A later throw leaves the lines added up to then.
    const auto [clientId, ic] = identity_();

    entries.emplace_back(L"Start:", facts_.startTime());
    entries.emplace_back(L"Version:", version_.ToString());
    entries.emplace_back(L"Version short hash:", qvstd::Utf8ToWide(version_.GetRevision()));
    AddVersionLines(entries);
    entries.emplace_back(L"ID:", std::to_wstring(clientId));
    entries.emplace_back(L"Loglevel:", levelName_);
    entries.emplace_back(L"IC:", (boost::wformat(L"%d") % ic).str());
    entries.emplace_back(L"CPU:", qvstd::Utf8ToWide(facts_.cpuModelName()));
    entries.emplace_back(L"CPU extensions:", facts_.cpuExtensions());
    AddOSLine(entries);
    entries.emplace_back(L"IP:", facts_.ipAddresses());

    // An empty identifier drops its whole line, label included; the two are tested separately, so
    // one can appear without the other.
    const auto [mid, midv] = machineIdentifiers_();
    if (!mid.empty())
    {
        entries.emplace_back(L"MID:", mid);
    }
    if (!midv.empty())
    {
        entries.emplace_back(L"MIDv:", midv);
    }
    // The locked pointer keeps the settings alive across the three reads. Unknown keys read as 0
    // or empty, giving "Type=0 IP= User=", whereas settings that are gone leave the line out.
    if (const auto settings = settings_.lock())
    {
        entries.emplace_back(L"Proxy-Settings:", L"Type=" + std::to_wstring(settings->GetInt(L"Proxy_Type")) + L" IP=" +
                                                     settings->GetString(L"Proxy_IP") + L" User=" +
                                                     settings->GetString(L"ProxyUsername"));
    }
    AddPlatformLines(entries);
}

// Empty rather than pure virtual, so StartupInfo works without a derived class. Lines added by an
// override land between the short hash and "ID:".
void StartupInfo::AddVersionLines(Entries&) {}

void StartupInfo::AddPlatformLines(Entries&) {}

void StartupInfo::AddOSLine(Entries& entries)
{
    entries.emplace_back(L"OS:", facts_.osName() + L" (64-bit)");
}

void StartupInfoLinux::AddPlatformLines(Entries& entries)
{
    entries.emplace_back(L"AppPath:", Facts().executableDirectory());
}

StartupInfo::IdentityProvider MakeSettingsIdentityProvider(std::weak_ptr<qvsettingsapi::ISettingsAccess> settings)
{
    // The lambda holds only a weak pointer and locks it on each call, so it doesn't prolong the
    // settings' life and both values come from the same object.
    return [settings = std::move(settings)]() -> std::pair<std::uint32_t, std::int32_t> {
        if (const auto locked = settings.lock())
        {
            return {locked->GetClientIDAsUInt(), locked->GetInt(L"ClientIC")};
        }
        return {0, 0};
    };
}

StartupInfo::MachineIdentifierProvider MakeEmptyMachineIdentifierProvider()
{
    // Two empty strings make GetStartupInfo skip both identifier lines. A default-constructed
    // provider wouldn't do, since calling it throws.
    return [] { return std::pair<std::wstring, std::wstring>(); };
}

}  // namespace qvstartupinfo
