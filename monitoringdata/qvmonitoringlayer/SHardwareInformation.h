#pragma once

// Hardware parts as the inventory collects them. Every part is optional; an
// absent list differs from a present empty one. System manufacturer and
// product ride along but are neither compared nor count as a value. Texts
// are UTF-8. A value; not synchronised.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvmonitoringlayer
{

struct SHardwareInformation
{
    struct SCpu
    {
        std::uint32_t Architecture = 0;
        std::string Manufacturer;
        std::uint32_t MaxClockSpeed = 0;
        std::string Name;
        std::uint32_t NumCores = 0;
        std::uint32_t NumLogicalProcessors = 0;
        std::uint32_t L2CacheSize = 0;
        std::uint32_t L3CacheSize = 0;

        friend bool operator==(const SCpu&, const SCpu&) = default;
    };

    struct SBaseBoard
    {
        std::string Manufacturer;
        std::string Product;
        std::string SerialNumber;

        friend bool operator==(const SBaseBoard&, const SBaseBoard&) = default;
    };

    struct SVideoController
    {
        std::uint32_t Memory = 0;
        std::optional<std::uint64_t> Memory64Bit;
        std::string Description;
        std::string DriverVersion;

        friend bool operator==(const SVideoController&, const SVideoController&) = default;
    };

    struct SNetworkAdapter
    {
        std::string Manufacturer;
        std::string Description;
        std::string Type;
        std::string MACAddress;

        friend bool operator==(const SNetworkAdapter&, const SNetworkAdapter&) = default;
    };

    struct SMonitor
    {
        std::string Name;

        friend bool operator==(const SMonitor&, const SMonitor&) = default;
    };

    struct SDiskDrive
    {
        std::string Model;
        std::string SerialNumber;
        std::uint64_t Size = 0;

        friend bool operator==(const SDiskDrive&, const SDiskDrive&) = default;
    };

    std::optional<std::string> SystemManufacturer;
    std::optional<std::string> SystemProduct;
    std::optional<std::vector<SCpu>> Cpus;
    std::optional<SBaseBoard> BaseBoard;
    std::optional<std::uint64_t> PhysicalMemory;
    std::optional<std::vector<SVideoController>> VideoControllers;
    std::optional<std::vector<SNetworkAdapter>> NetworkAdapters;
    std::optional<std::vector<SMonitor>> Monitors;
    std::optional<std::vector<SDiskDrive>> DiskDrives;
    std::optional<std::vector<std::string>> Keyboards;
    std::optional<std::vector<std::string>> Mice;

    // At least one part other than system manufacturer and product present.
    bool HasValue() const;
    // Called on the stored record: whether some part present in `newer`
    // differs. CPUs compare as a collection (order does not matter), every
    // other list position by position.
    bool IsChangedBy(const SHardwareInformation& newer) const;

    friend bool operator==(const SHardwareInformation&, const SHardwareInformation&) = default;
};

// One line per part (a list part one line per element), each ending with a
// line break; "NULL," for absent parts.
std::wstring ToString(const SHardwareInformation& info);

}  // namespace qvmonitoringlayer
