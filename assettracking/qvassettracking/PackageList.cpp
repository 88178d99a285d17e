#include "assettracking/qvassettracking/PackageList.h"

#include <algorithm>
#include <cctype>

namespace qvassettracking
{

namespace
{

// Calls `line` for every line (ending at a line feed, which is not kept;
// a last line without one counts too).
template <typename F>
void ForEachLine(std::string_view text, F&& line)
{
    while (!text.empty())
    {
        const auto end = text.find('\n');
        line(text.substr(0, end));
        if (end == std::string_view::npos)
        {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<PackageRecord> ParsePackageLine(std::string_view line)
{
    std::string_view fields[5];
    for (int i = 0; i < 4; ++i)
    {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos)
        {
            return std::nullopt;
        }
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    fields[4] = line;
    return PackageRecord{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), std::string(fields[3]),
                         std::string(fields[4])};
}

std::vector<PackageRecord> ReadPackageList(std::string_view output, const std::set<std::string>* names)
{
    std::vector<PackageRecord> records;
    const bool filter = names != nullptr && !names->empty();
    ForEachLine(output, [&](std::string_view line) {
        auto record = ParsePackageLine(line);
        if (record && (!filter || names->count(record->Name) != 0))
        {
            records.push_back(std::move(*record));
        }
    });
    return records;
}

std::vector<PackageRecord> ReadInstalledDebianPackages(std::string_view output, const std::set<std::string>& names)
{
    std::vector<PackageRecord> records;
    ForEachLine(output, [&](std::string_view line) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos || line.substr(0, tab) != "installed")
        {
            return;
        }
        auto record = ParsePackageLine(line.substr(tab + 1));
        if (record && names.count(record->Name) != 0)
        {
            records.push_back(std::move(*record));
        }
    });
    return records;
}

qvmonitoringlayer::SSoftwareProducts ToSoftwareProducts(const std::vector<PackageRecord>& records)
{
    qvmonitoringlayer::SSoftwareProducts products;
    products.reserve(records.size());
    for (const auto& record : records)
    {
        qvmonitoringlayer::SSoftwareProduct product;
        product.Name = record.Name;
        product.Vendor = record.Vendor;
        product.Version = record.Version;
        products.push_back(std::move(product));
    }
    return products;
}

void SortByNameIgnoringCase(std::vector<PackageRecord>& records)
{
    std::sort(records.begin(), records.end(), [](const PackageRecord& a, const PackageRecord& b) {
        return std::lexicographical_compare(
            a.Name.begin(), a.Name.end(), b.Name.begin(), b.Name.end(), [](char x, char y) {
                return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
            });
    });
}

}  // namespace qvassettracking
