/*
 * Compares two hardware records and renders one as text. HasValue and IsChangedBy deal with the
 * same nine parts, leaving out system manufacturer and product, while ToString prints those two as
 * well. In a comparison an absent part of the newer record means "not collected" and so is no
 * change. A part added to the struct has to be added to all three functions by hand.
 */
#include "monitoringdata/qvmonitoringlayer/SHardwareInformation.h"

#include <algorithm>

#include "foundation/qvstd/StringConversion.h"

namespace qvmonitoringlayer
{
namespace
{

template <class T>
bool ChangesPart(const std::optional<T>& stored, const std::optional<T>& newer)
{
    // The two sides are not symmetric. A part missing from `newer` is no change, but one missing
    // from `stored` and present in `newer` is, as an empty optional never equals a filled one.
    return newer.has_value() && stored != newer;
}

// Same length and every element matched by an equal one, with multiplicity.
template <class T>
bool IsSameCollection(const std::vector<T>& a, const std::vector<T>& b)
{
    // The sizes must be compared first, because this form of is_permutation takes the second range
    // to be as long as the first. Repeats count: A, A, B does not match A, B, B.
    return a.size() == b.size() && std::is_permutation(a.begin(), a.end(), b.begin());
}

std::wstring W(const std::string& text)
{
    return qvstd::Utf8ToWide(text);
}

// "<label>" then, per element, its text, "]," and a line break; an absent
// list prints `absent` and a line break; an empty one prints nothing more.
template <class T, class Print>
void AppendList(std::wstring& text, const wchar_t* label, const std::optional<std::vector<T>>& list, Print print,
                const wchar_t* absent = L"NULL,")
{
    // The label is written once per list, so from the second element on a line starts with its
    // bracket.
    text += label;
    if (!list)
    {
        text += absent;
        text += L"\n";
        return;
    }
    for (const T& element : *list)
    {
        text += L"[";
        text += print(element);
        text += L"],\n";
    }
}

}  // namespace

bool SHardwareInformation::HasValue() const
{
    // Presence is tested, not content: an empty list or a memory size of 0 counts as a value.
    return Cpus || BaseBoard || PhysicalMemory || VideoControllers || NetworkAdapters || Monitors || DiskDrives ||
           Keyboards || Mice;
}

bool SHardwareInformation::IsChangedBy(const SHardwareInformation& newer) const
{
    // `!Cpus` must come before the comparison, which dereferences it. Stored CPUs X, Y against
    // newer Y, X are no change, but X alone against X, Y is one.
    if (newer.Cpus && (!Cpus || !IsSameCollection(*Cpus, *newer.Cpus)))
    {
        return true;
    }
    // These compare whole optionals, so two network adapters reported in swapped order count as a
    // change.
    return ChangesPart(BaseBoard, newer.BaseBoard) || ChangesPart(VideoControllers, newer.VideoControllers) ||
           ChangesPart(NetworkAdapters, newer.NetworkAdapters) || ChangesPart(DiskDrives, newer.DiskDrives) ||
           ChangesPart(Monitors, newer.Monitors) || ChangesPart(Keyboards, newer.Keyboards) ||
           ChangesPart(Mice, newer.Mice) || ChangesPart(PhysicalMemory, newer.PhysicalMemory);
}

std::wstring ToString(const SHardwareInformation& info)
{
    using Info = SHardwareInformation;
    std::wstring text;
    text += L"System Manufacturer: ";
    // A present text is printed without a trailing comma; only the absent form carries one.
    text += info.SystemManufacturer ? W(*info.SystemManufacturer) : L"NULL,";
    text += L"\n";
    text += L"System Product: ";
    text += info.SystemProduct ? W(*info.SystemProduct) : L"NULL,";
    text += L"\n";

    AppendList(text, L"CPU: ", info.Cpus, [](const Info::SCpu& cpu) {
        return L"Arch: " + std::to_wstring(cpu.Architecture) + L", Manufacturer: " + W(cpu.Manufacturer) +
               L", MaxClockSpeed: " + std::to_wstring(cpu.MaxClockSpeed) + L", Name: " + W(cpu.Name) + L", NumCores: " +
               std::to_wstring(cpu.NumCores) + L", NumLogicalProcessors: " + std::to_wstring(cpu.NumLogicalProcessors) +
               L", L2CacheSize: " + std::to_wstring(cpu.L2CacheSize) + L", L3CacheSize: " +
               std::to_wstring(cpu.L3CacheSize);
    });

    text += L"Baseboard: ";
    if (info.BaseBoard)
    {
        text += L"[Manufacturer: " + W(info.BaseBoard->Manufacturer) + L", Product: " + W(info.BaseBoard->Product) +
                L", SerialNumber: " + W(info.BaseBoard->SerialNumber) + L"],";
    }
    else
    {
        text += L"NULL,";
    }
    text += L"\n";

    text += L"Physical Memory: ";
    // A present size of 0 prints as "0,", which keeps it distinct from an absent one.
    text += info.PhysicalMemory ? std::to_wstring(*info.PhysicalMemory) + L"," : L"NULL,";
    text += L"\n";

    AppendList(text, L"Video Controller: ", info.VideoControllers, [](const Info::SVideoController& controller) {
        std::wstring part =
            L"Description: " + W(controller.Description) + L", Memory: " + std::to_wstring(controller.Memory);
        // The 64-bit size is left out altogether when absent, so lines for two controllers may
        // differ in their fields.
        if (controller.Memory64Bit)
        {
            part += L", Memory (64bit): " + std::to_wstring(*controller.Memory64Bit);
        }
        return part + L", Driver: " + W(controller.DriverVersion);
    });
    AppendList(text, L"NetworkAdapter: ", info.NetworkAdapters, [](const Info::SNetworkAdapter& adapter) {
        return L"[Manufacturer: " + W(adapter.Manufacturer) + L", Description: " + W(adapter.Description) +
               L", Type: " + W(adapter.Type) + L", MACAddress: " + W(adapter.MACAddress);
    });
    AppendList(text, L"Monitor: ", info.Monitors,
               [](const Info::SMonitor& monitor) { return L"Name: " + W(monitor.Name); });
    AppendList(text, L"Disk: ", info.DiskDrives, [](const Info::SDiskDrive& disk) {
        return L"Model: " + W(disk.Model) + L", SerialNumber: " + W(disk.SerialNumber) + L", Size: " +
               std::to_wstring(disk.Size);
    });
    AppendList(text, L"Keyboard: ", info.Keyboards, [](const std::string& keyboard) { return W(keyboard); });
    // The last argument replaces the default text for an absent list, so here it prints "NULL"
    // without a comma.
    AppendList(
        text, L"Mouse: ", info.Mice, [](const std::string& mouse) { return W(mouse); }, L"NULL");
    return text;
}

}  // namespace qvmonitoringlayer
