/*
 * Decides whether a machine record holds data and whether a newer record would change it, and
 * renders a record as one line of text. IsChangedBy applies ChangesField to the twelve fields in
 * turn, while ToString sends strings and lists through the Text overloads and formats the date and
 * the memory size itself. HasValue, IsChangedBy and ToString spell out the fields by hand, so a
 * new field has to be added to each of them.
 */
#include "monitoringdata/qvmonitoringlayer/SSystemInformation.h"

#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"

namespace qvmonitoringlayer
{
namespace
{

template <class T>
bool ChangesField(const std::optional<T>& stored, const std::optional<T>& newer)
{
    // Not symmetric: stored absent and newer "DE" gives true, stored "DE" and newer absent gives
    // false.
    return newer.has_value() && stored != newer;
}

std::wstring Text(const std::optional<std::string>& value)
{
    return value ? qvstd::Utf8ToWide(*value) : L"NULL";
}

std::wstring Text(const std::optional<std::vector<std::string>>& value)
{
    // An absent list gives NULL, while a present empty one runs on to give []; two names give [a,
    // b].
    if (!value)
    {
        return L"NULL";
    }
    std::wstring text = L"[";
    for (std::size_t i = 0; i < value->size(); ++i)
    {
        if (i != 0)
        {
            text += L", ";
        }
        text += qvstd::Utf8ToWide((*value)[i]);
    }
    return text + L"]";
}

}  // namespace

bool SSystemInformation::HasValue() const
{
    // Tests presence, not content: an empty string or a memory size of 0 counts as a value.
    return SystemName || Domain || Model || OperatingSystem || OSInstallDate || OSArchitecture || OSVersion ||
           Language || Country || CpuNames || TotalMemoryBytes || InternalIpAddresses;
}

bool SSystemInformation::IsChangedBy(const SSystemInformation& newer) const
{
    return ChangesField(SystemName, newer.SystemName) || ChangesField(Domain, newer.Domain) ||
           ChangesField(Model, newer.Model) || ChangesField(OperatingSystem, newer.OperatingSystem) ||
           ChangesField(OSInstallDate, newer.OSInstallDate) || ChangesField(OSArchitecture, newer.OSArchitecture) ||
           ChangesField(OSVersion, newer.OSVersion) || ChangesField(Language, newer.Language) ||
           ChangesField(Country, newer.Country) || ChangesField(CpuNames, newer.CpuNames) ||
           ChangesField(TotalMemoryBytes, newer.TotalMemoryBytes) ||
           ChangesField(InternalIpAddresses, newer.InternalIpAddresses);
}

std::wstring ToString(const SSystemInformation& info)
{
    const std::wstring installDate =
        info.OSInstallDate ? qvstd::Utf8ToWide(qvproviderapi::MonitoringData::ToIsoBasicString(*info.OSInstallDate))
                           : L"NULL";
    const std::wstring totalMemory = info.TotalMemoryBytes ? std::to_wstring(*info.TotalMemoryBytes) : L"NULL";
    return L"System Name: " + Text(info.SystemName) + L", Domain: " + Text(info.Domain) + L", Model: " +
           Text(info.Model) + L", OS: " + Text(info.OperatingSystem) + L", InstallDate: " + installDate +
           L", Architecture: " + Text(info.OSArchitecture) + L", Version: " + Text(info.OSVersion) + L", Language: " +
           Text(info.Language) + L", Country: " + Text(info.Country) + L", CPU Names: " + Text(info.CpuNames) +
           L", Total Memory (bytes): " + totalMemory + L", Internal IP addresses: " + Text(info.InternalIpAddresses);
}

}  // namespace qvmonitoringlayer
