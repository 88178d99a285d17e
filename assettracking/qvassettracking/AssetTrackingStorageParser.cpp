/*
 * Turns lists of inventory entries into the JSON text of a store file and back again. On the way
 * out, one shared template writes the header members of an entry, lets a lambda of the kind add
 * its own members to the same object, and gathers the objects under "Data". On the way in, one
 * shared walker hands over a parsed element at a time; the lambda of the kind checks the header,
 * fills an entry, passes it to the caller's function and reports whether the element was usable.
 * Member names are literals repeated on the writing and the reading side, so a rename has to be
 * made on both. Damage is contained as low as possible: a bad product costs that product, a bad
 * hardware part that part, a bad header that entry.
 */
#include "assettracking/qvassettracking/AssetTrackingStorageParser.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvjson/JsonHelper.h"
#include "foundation/qvjson/JsonStoreReader.h"
#include "foundation/qvstd/CException.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"
#include "monitoringdata/qvproviderapi/IsoTime.h"

namespace qvassettracking
{

namespace
{

using qvmonitoringlayer::SHardwareInformation;
using qvproviderapi::MonitoringData::ToIsoBasicString;

// Shared by the entry "ID" and the product "Id", so both stand in the file in the same braced
// form.
std::string UuidText(const boost::uuids::uuid& id)
{
    return qvstd::UuidToString(id, qvstd::UuidStyleBraces);
}

// Builds the object that the lambda of the kind then extends. ReadEntryHeader requires all three
// members set here, so leaving one out would make each written entry unreadable.
Json::Value Header(const boost::uuids::uuid& id, const boost::posix_time::ptime& createdAt,
                   AssetTrackingReportState state)
{
    Json::Value entry(Json::objectValue);
    entry["ID"] = UuidText(id);
    entry["CreatedAt"] = ToIsoBasicString(createdAt);
    // Stored as a plain number, so a state outside the named ones goes back to the file unchanged.
    entry["ReportState"] = Json::UInt(state);
    return entry;
}

Json::Value TextArray(const std::vector<std::string>& texts)
{
    // Starting from arrayValue makes an empty list come out as an empty array; a default
    // Json::Value would be written as null and would no longer be an array when read.
    Json::Value array(Json::arrayValue);
    for (const auto& text : texts)
    {
        array.append(text);
    }
    return array;
}

// An unset optional adds no member, while a set but empty string is written as "". The file thus
// keeps the difference between not known and known to be empty.
void PutText(Json::Value& object, const char* key, const std::optional<std::string>& text)
{
    if (text)
    {
        object[key] = *text;
    }
}

// The fill function receives the object with the header already in it, so a kind must not use
// "ID", "CreatedAt" or "ReportState" for a member of its own: the assignment would replace the
// header value.
template <typename Entry, typename Fill>
std::string WriteFile(const std::vector<Entry>& entries, Fill fill)
{
    // Created as an array even when there are no entries, since a file without a "Data" array is
    // refused by ForEachEntry.
    Json::Value data(Json::arrayValue);
    for (const auto& entry : entries)
    {
        Json::Value object = Header(entry.ID, entry.CreatedAt, entry.ReportState);
        fill(object, entry.Data);
        data.append(std::move(object));
    }
    Json::Value root(Json::objectValue);
    root["Data"] = std::move(data);
    return qvpelmoramonitoring::StoreFile::ToText(std::move(root));
}

// Calls `each` for every element of "Data", one parsed at a time; false
// when there is none, when the file passes the limits, or when it has
// entries of which none is usable (`each` says which are).
bool ForEachEntry(const std::string& text, const qvjson::JsonStoreReader::Limits& limits,
                  const std::function<bool(const Json::Value&)>& each)
{
    // An empty text counts as a store with nothing in it yet, not as a damaged one, and the reader
    // is not called for it.
    if (text.empty())
    {
        return true;
    }
    // Has to be passed to the reader but is not looked at afterwards; whatever it receives is
    // dropped on return.
    Json::Value others;
    std::size_t usable = 0;
    const auto read = qvjson::JsonStoreReader::Read(
        text, "Data", limits,
        [&](const Json::Value& element) {
            // Only a count is kept here. What the callback has already handed on is not taken back
            // if the function returns false later.
            if (each(element))
            {
                ++usable;
            }
        },
        others);
    if (!read.read || !read.arrayFound)
    {
        return false;
    }
    // With 5 entries and 1 usable the file is accepted and the other 4 are passed over; with 5
    // entries and 0 usable it is refused; with 0 entries it is accepted, because an empty array is
    // a valid store.
    if (read.entries > 0 && usable == 0)
    {
        // Nothing in it can ever be loaded: set aside, so that no later
        // start reads it again.
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"none of the %1% entries of \"Data\" is usable", read.entries);
        return false;
    }
    return true;
}

std::optional<std::string> OptionalText(const Json::Value& object, const char* key)
{
    const auto [found, value] = JsonHelper::GetOptionalString(object, key);
    return found ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::vector<std::string>> OptionalTexts(const Json::Value& object, const char* key)
{
    // Not const, unlike the neighbouring helpers: a const binding would turn the std::move below
    // into a copy of the whole vector.
    auto [found, value] = JsonHelper::GetOptionalStringVector(object, key);
    return found ? std::optional<std::vector<std::string>>(std::move(value)) : std::nullopt;
}

std::optional<std::uint64_t> OptionalUInt64(const Json::Value& object, const char* key)
{
    const auto [found, value] = JsonHelper::GetOptionalUInt64(object, key);
    return found ? std::optional<std::uint64_t>(value) : std::nullopt;
}

// Gives nullptr for a missing member and for one of another type, but a valid pointer for an empty
// array, so callers can tell "no list" from "a list of nothing". The pointer refers into the
// object passed in and must not outlive it.
const Json::Value* PresentArray(const Json::Value& object, const char* key)
{
    if (!object.isMember(key) || !object[key].isArray())
    {
        return nullptr;
    }
    return &object[key];
}

// One hardware part; an element with a missing or malformed member drops
// that part only, so the rest of the entry and of the file still loads.
template <typename Element, typename Read>
void ReadPart(const Json::Value& object, const char* key, std::optional<std::vector<Element>>& part, Read read)
{
    const Json::Value* array = PresentArray(object, key);
    if (array == nullptr)
    {
        return;
    }
    try
    {
        // Collected in a local vector and assigned only after the last element has been read. If
        // the second of three drives throws, the first is discarded as well and the part stays
        // unset, so a shortened list is never taken for the complete one.
        std::vector<Element> elements;
        elements.reserve(array->size());
        for (const auto& element : *array)
        {
            elements.push_back(read(element));
        }
        part = std::move(elements);
    }
    catch (const qvstd::CException& e)
    {
        // Only qvstd::CException is absorbed here; another type of exception, such as
        // std::bad_alloc, leaves the read altogether.
        QV_LOG_EXCEPTION(L"AssetTrackingStorageParser: ReadHardwareInfo() part " + qvstd::Utf8ToWide(key), e);
    }
}

}  // namespace

// Members go in under the names ReadSystemInfo looks up. A name that differs there would simply
// read as an absent field, with no log entry to show it.
std::string AssetTrackingStorageParser::WriteSystemInfo(const std::vector<SystemEntry>& entries)
{
    return WriteFile(entries, [](Json::Value& object, const qvmonitoringlayer::SSystemInformation& info) {
        PutText(object, "SystemName", info.SystemName);
        PutText(object, "Domain", info.Domain);
        PutText(object, "Model", info.Model);
        PutText(object, "OperatingSystem", info.OperatingSystem);
        if (info.OSInstallDate)
        {
            object["OSInstallDate"] = ToIsoBasicString(*info.OSInstallDate);
        }
        PutText(object, "OSArchitecture", info.OSArchitecture);
        PutText(object, "OSVersion", info.OSVersion);
        PutText(object, "Language", info.Language);
        PutText(object, "Country", info.Country);
        if (info.CpuNames)
        {
            object["CpuNames"] = TextArray(*info.CpuNames);
        }
        if (info.TotalMemoryBytes)
        {
            object["TotalMemoryBytes"] = Json::UInt64(*info.TotalMemoryBytes);
        }
        if (info.InternalIpAddresses)
        {
            object["InternalIpAddresses"] = TextArray(*info.InternalIpAddresses);
        }
    });
}

// Each part is written only if it is set, and a set but empty part becomes an empty array.
// ReadPart turns these back into an unset and an empty part.
std::string AssetTrackingStorageParser::WriteHardwareInfo(const std::vector<HardwareEntry>& entries)
{
    return WriteFile(entries, [](Json::Value& object, const SHardwareInformation& info) {
        if (info.Cpus)
        {
            Json::Value cpus(Json::arrayValue);
            for (const auto& cpu : *info.Cpus)
            {
                Json::Value element(Json::objectValue);
                element["Architecture"] = Json::UInt(cpu.Architecture);
                element["Manufacturer"] = cpu.Manufacturer;
                element["MaxClockSpeed"] = Json::UInt(cpu.MaxClockSpeed);
                element["Name"] = cpu.Name;
                element["NumCores"] = Json::UInt(cpu.NumCores);
                element["NumLogicalProcessors"] = Json::UInt(cpu.NumLogicalProcessors);
                element["L2CacheSize"] = Json::UInt(cpu.L2CacheSize);
                element["L3CacheSize"] = Json::UInt(cpu.L3CacheSize);
                cpus.append(std::move(element));
            }
            object["Cpus"] = std::move(cpus);
        }
        if (info.BaseBoard)
        {
            Json::Value board(Json::objectValue);
            board["Manufacturer"] = info.BaseBoard->Manufacturer;
            board["Product"] = info.BaseBoard->Product;
            board["SerialNumber"] = info.BaseBoard->SerialNumber;
            object["BaseBoard"] = std::move(board);
        }
        if (info.PhysicalMemory)
        {
            object["PhysicalMemory"] = Json::UInt64(*info.PhysicalMemory);
        }
        if (info.VideoControllers)
        {
            Json::Value controllers(Json::arrayValue);
            for (const auto& controller : *info.VideoControllers)
            {
                Json::Value element(Json::objectValue);
                element["Memory"] = Json::UInt(controller.Memory);
                // The only optional member of a controller. The reader accepts its absence,
                // whereas the other controller members are written unconditionally because the
                // reader requires them.
                if (controller.Memory64Bit)
                {
                    element["Memory64Bit"] = Json::UInt64(*controller.Memory64Bit);
                }
                element["Description"] = controller.Description;
                element["DriverVersion"] = controller.DriverVersion;
                controllers.append(std::move(element));
            }
            object["VideoControllers"] = std::move(controllers);
        }
        if (info.NetworkAdapters)
        {
            Json::Value adapters(Json::arrayValue);
            for (const auto& adapter : *info.NetworkAdapters)
            {
                Json::Value element(Json::objectValue);
                element["Manufacturer"] = adapter.Manufacturer;
                element["Description"] = adapter.Description;
                element["Type"] = adapter.Type;
                element["MACAddress"] = adapter.MACAddress;
                adapters.append(std::move(element));
            }
            object["NetworkAdapters"] = std::move(adapters);
        }
        if (info.Monitors)
        {
            Json::Value monitors(Json::arrayValue);
            for (const auto& monitor : *info.Monitors)
            {
                Json::Value element(Json::objectValue);
                element["Name"] = monitor.Name;
                monitors.append(std::move(element));
            }
            object["Monitors"] = std::move(monitors);
        }
        if (info.DiskDrives)
        {
            Json::Value drives(Json::arrayValue);
            for (const auto& drive : *info.DiskDrives)
            {
                Json::Value element(Json::objectValue);
                element["Model"] = drive.Model;
                element["SerialNumber"] = drive.SerialNumber;
                // Needs the 64-bit type: a size above 4294967295 would be cut off by the
                // Json::UInt used for the smaller numbers.
                element["Size"] = Json::UInt64(drive.Size);
                drives.append(std::move(element));
            }
            object["DiskDrives"] = std::move(drives);
        }
        if (info.Keyboards)
        {
            object["Keyboards"] = TextArray(*info.Keyboards);
        }
        if (info.Mice)
        {
            object["Mice"] = TextArray(*info.Mice);
        }
    });
}

std::string AssetTrackingStorageParser::WriteSoftwareProducts(const std::vector<SoftwareEntry>& entries)
{
    return WriteFile(entries, [](Json::Value& object, const qvmonitoringlayer::SSoftwareProducts& products) {
        // Unlike the hardware parts, this array is written even when the list is empty, because
        // the reader treats an entry without a "Products" array as unusable.
        Json::Value array(Json::arrayValue);
        for (const auto& product : products)
        {
            Json::Value element(Json::objectValue);
            element["Name"] = product.Name;
            element["Vendor"] = product.Vendor;
            element["Version"] = product.Version;
            if (product.Date)
            {
                element["Date"] = ToIsoBasicString(*product.Date);
            }
            // JSON names are case-sensitive: "Id" belongs to the product, "ID" to the entry around
            // it.
            element["Id"] = UuidText(product.Id);
            element["UpdateType"] = Json::UInt(product.UpdateType);
            array.append(std::move(element));
        }
        object["Products"] = std::move(array);
    });
}

// The common gate of the three readers: an element that fails here counts as not usable in
// ForEachEntry, and its other members are not loaded.
std::optional<AssetTrackingStorageParser::EntryHeader> AssetTrackingStorageParser::ReadEntryHeader(
    const Json::Value& entry)
{
    const auto [idFound, id] = JsonHelper::GetOptionalUuid(entry, "ID");
    const auto [timeFound, createdAt] = JsonHelper::GetOptionalTime(entry, "CreatedAt");
    const auto [stateFound, state] = JsonHelper::GetOptionalUInt(entry, "ReportState");
    if (!idFound || !timeFound || !stateFound)
    {
        return std::nullopt;
    }
    // The enum has a fixed 32-bit underlying type, so the cast is well defined for a number
    // without a name too: a 7 in the file stays 7 and Header writes 7 again.
    return EntryHeader{id, createdAt, static_cast<AssetTrackingReportState>(state)};
}

// Only the header decides whether an entry counts. A field of the kind that is not found stays
// unset in the entry, and the entry is still delivered.
bool AssetTrackingStorageParser::ReadSystemInfo(const std::string& text,
                                                const std::function<void(const SystemEntry&)>& receive)
{
    return ForEachEntry(text, kSystemStoreLimits, [&receive](const Json::Value& element) -> bool {
        const auto header = ReadEntryHeader(element);
        if (!header)
        {
            return false;
        }
        // With an empty function the call becomes a pure check of the file. It gives the same
        // answer as a real load, since nothing below this point returns false.
        if (!receive)
        {
            return true;
        }
        // Aggregate initialisation follows the order of the members in AssetTrackingStorageEntry:
        // ID, Data, CreatedAt, ReportState. Reordering them there means changing this line and its
        // counterparts in the other readers.
        SystemEntry entry{header->ID, {}, header->CreatedAt, header->ReportState};
        auto& info = entry.Data;
        info.SystemName = OptionalText(element, "SystemName");
        info.Domain = OptionalText(element, "Domain");
        info.Model = OptionalText(element, "Model");
        info.OperatingSystem = OptionalText(element, "OperatingSystem");
        if (const auto [found, date] = JsonHelper::GetOptionalTime(element, "OSInstallDate"); found)
        {
            info.OSInstallDate = date;
        }
        info.OSArchitecture = OptionalText(element, "OSArchitecture");
        info.OSVersion = OptionalText(element, "OSVersion");
        info.Language = OptionalText(element, "Language");
        info.Country = OptionalText(element, "Country");
        info.CpuNames = OptionalTexts(element, "CpuNames");
        info.TotalMemoryBytes = OptionalUInt64(element, "TotalMemoryBytes");
        info.InternalIpAddresses = OptionalTexts(element, "InternalIpAddresses");
        // The entry is a local passed by reference, so a receiver that wants to keep it has to
        // copy it before returning.
        receive(entry);
        return true;
    });
}

// The parts are read independently of each other. An entry whose "Cpus" are malformed is still
// delivered with its drives and monitors, and still counts as usable.
bool AssetTrackingStorageParser::ReadHardwareInfo(const std::string& text,
                                                  const std::function<void(const HardwareEntry&)>& receive)
{
    return ForEachEntry(text, kHardwareStoreLimits, [&receive](const Json::Value& element) -> bool {
        const auto header = ReadEntryHeader(element);
        if (!header)
        {
            return false;
        }
        if (!receive)
        {
            return true;
        }
        HardwareEntry entry{header->ID, {}, header->CreatedAt, header->ReportState};
        auto& info = entry.Data;
        // The lambda uses the throwing getters for each member, so one processor without
        // "NumCores", say, leaves the whole "Cpus" part unset.
        ReadPart(element, "Cpus", info.Cpus, [](const Json::Value& cpu) {
            SHardwareInformation::SCpu out;
            out.Architecture = JsonHelper::GetUInt(cpu, "Architecture");
            out.Manufacturer = JsonHelper::GetString(cpu, "Manufacturer");
            out.MaxClockSpeed = JsonHelper::GetUInt(cpu, "MaxClockSpeed");
            out.Name = JsonHelper::GetString(cpu, "Name");
            out.NumCores = JsonHelper::GetUInt(cpu, "NumCores");
            out.NumLogicalProcessors = JsonHelper::GetUInt(cpu, "NumLogicalProcessors");
            out.L2CacheSize = JsonHelper::GetUInt(cpu, "L2CacheSize");
            out.L3CacheSize = JsonHelper::GetUInt(cpu, "L3CacheSize");
            return out;
        });
        // A single object rather than an array, so ReadPart does not fit; the same rule is kept by
        // hand. The three strings are read before the assignment takes place, so a throw leaves
        // the board unset instead of half filled.
        if (element.isMember("BaseBoard") && element["BaseBoard"].isObject())
        {
            const Json::Value& board = element["BaseBoard"];
            try
            {
                info.BaseBoard = SHardwareInformation::SBaseBoard{JsonHelper::GetString(board, "Manufacturer"),
                                                                  JsonHelper::GetString(board, "Product"),
                                                                  JsonHelper::GetString(board, "SerialNumber")};
            }
            catch (const qvstd::CException& e)
            {
                QV_LOG_EXCEPTION(L"AssetTrackingStorageParser: ReadHardwareInfo() part BaseBoard", e);
            }
        }
        info.PhysicalMemory = OptionalUInt64(element, "PhysicalMemory");
        ReadPart(element, "VideoControllers", info.VideoControllers, [](const Json::Value& controller) {
            SHardwareInformation::SVideoController out;
            out.Memory = JsonHelper::GetUInt(controller, "Memory");
            out.Memory64Bit = OptionalUInt64(controller, "Memory64Bit");
            out.Description = JsonHelper::GetString(controller, "Description");
            out.DriverVersion = JsonHelper::GetString(controller, "DriverVersion");
            return out;
        });
        ReadPart(element, "NetworkAdapters", info.NetworkAdapters, [](const Json::Value& adapter) {
            SHardwareInformation::SNetworkAdapter out;
            out.Manufacturer = JsonHelper::GetString(adapter, "Manufacturer");
            out.Description = JsonHelper::GetString(adapter, "Description");
            out.Type = JsonHelper::GetString(adapter, "Type");
            // Read as optional although the writer puts it out unconditionally: an adapter without
            // the member gets an empty address instead of costing the whole "NetworkAdapters"
            // part.
            out.MACAddress = OptionalText(adapter, "MACAddress").value_or(std::string());
            return out;
        });
        ReadPart(element, "Monitors", info.Monitors, [](const Json::Value& monitor) {
            return SHardwareInformation::SMonitor{JsonHelper::GetString(monitor, "Name")};
        });
        ReadPart(element, "DiskDrives", info.DiskDrives, [](const Json::Value& drive) {
            return SHardwareInformation::SDiskDrive{JsonHelper::GetString(drive, "Model"),
                                                    JsonHelper::GetString(drive, "SerialNumber"),
                                                    JsonHelper::GetUInt64(drive, "Size")};
        });
        info.Keyboards = OptionalTexts(element, "Keyboards");
        info.Mice = OptionalTexts(element, "Mice");
        receive(entry);
        return true;
    });
}

// Name, vendor, version and id are required and throw when they cannot be read; the caller catches
// that for each product. The date stays unset when it is not found.
qvmonitoringlayer::SSoftwareProduct AssetTrackingStorageParser::ParseSoftwareProduct(const Json::Value& product)
{
    qvmonitoringlayer::SSoftwareProduct out;
    out.Name = JsonHelper::GetString(product, "Name");
    out.Vendor = JsonHelper::GetString(product, "Vendor");
    out.Version = JsonHelper::GetString(product, "Version");
    if (const auto [found, date] = JsonHelper::GetOptionalTime(product, "Date"); found)
    {
        out.Date = date;
    }
    out.Id = JsonHelper::GetUuid(product, "Id");
    // The found flag is ignored, so a missing "UpdateType" does not reject the product; the field
    // then takes whatever second value the helper returns.
    out.UpdateType = JsonHelper::GetOptionalUInt(product, "UpdateType").second;
    return out;
}

bool AssetTrackingStorageParser::ReadSoftwareProducts(const std::string& text,
                                                      const std::function<void(const SoftwareEntry&)>& receive)
{
    // Nothing sets this flag, so Stopped cannot come out of this variant. It is used only by
    // reference during the call below, which is why a local is enough.
    const std::atomic<bool> never{false};
    return ReadSoftwareProductsUntil(text, receive, never);
}

bool AssetTrackingStorageParser::ReadSoftwareProductsUntil(const std::string& text,
                                                           const std::function<void(const SoftwareEntry&)>& receive,
                                                           const std::atomic<bool>& stop)
{
    // An entry may hold a million products: looked at every so many.
    constexpr std::size_t kStopCheckEvery = 1024;
    return ForEachEntry(text, kSoftwareStoreLimits, [&receive, &stop](const Json::Value& element) -> bool {
        // Tested before any work on the entry, which also covers files of many short entries,
        // where the counter further down never reaches its first check.
        if (stop.load())
        {
            throw Stopped{};
        }
        const auto header = ReadEntryHeader(element);
        const Json::Value* products = PresentArray(element, "Products");
        // Here the header alone is not enough: without a "Products" array the entry would look
        // like a machine with no software, so it counts as unusable.
        if (!header || products == nullptr)
        {
            return false;
        }
        if (!receive)
        {
            return true;
        }
        SoftwareEntry entry{header->ID, {}, header->CreatedAt, header->ReportState};
        // An upper bound only: products that fail to parse are skipped, so the list may end up
        // shorter.
        entry.Data.reserve(products->size());
        std::size_t seen = 0;
        for (const auto& product : *products)
        {
            // The counter is raised before the test, so the flag is looked at on products 1024,
            // 2048 and so on; a list of 2,200 has two checks besides the one at its start. The
            // throw stands outside the try below, and Stopped is no qvstd::CException, so the
            // product handler cannot swallow it. The entry being built is then not delivered,
            // while earlier ones already were.
            if (++seen % kStopCheckEvery == 0 && stop.load())
            {
                throw Stopped{};
            }
            // Caught for each product, not for the list: one bad product among 147 leaves 146. An
            // entry whose products all fail is still delivered with an empty list and counts as
            // usable.
            try
            {
                entry.Data.push_back(ParseSoftwareProduct(product));
            }
            catch (const qvstd::CException& e)
            {
                QV_LOG_EXCEPTION(L"AssetTrackingStorageParser: ParseSoftwareProduct()", e);
            }
        }
        receive(entry);
        return true;
    });
}

}  // namespace qvassettracking
