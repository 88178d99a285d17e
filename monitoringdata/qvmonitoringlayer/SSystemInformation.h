#pragma once

// Operating system and machine identity as the inventory collects it. Every
// field is optional; an absent list differs from a present empty one. Texts
// are UTF-8. A value; not synchronised.

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvmonitoringlayer
{

struct SSystemInformation
{
    std::optional<std::string> SystemName;
    std::optional<std::string> Domain;
    std::optional<std::string> Model;
    std::optional<std::string> OperatingSystem;
    std::optional<boost::posix_time::ptime> OSInstallDate;
    std::optional<std::string> OSArchitecture;
    std::optional<std::string> OSVersion;
    std::optional<std::string> Language;
    std::optional<std::string> Country;
    std::optional<std::vector<std::string>> CpuNames;
    std::optional<std::uint64_t> TotalMemoryBytes;
    std::optional<std::vector<std::string>> InternalIpAddresses;

    // At least one field present.
    bool HasValue() const;
    // Called on the stored record: whether some field present in `newer`
    // differs from this record's. A field absent in `newer` is never a change.
    bool IsChangedBy(const SSystemInformation& newer) const;

    friend bool operator==(const SSystemInformation&, const SSystemInformation&) = default;
};

// One line: "System Name: ..., Domain: ..., ..." with "NULL" for absent
// fields.
std::wstring ToString(const SSystemInformation& info);

}  // namespace qvmonitoringlayer
