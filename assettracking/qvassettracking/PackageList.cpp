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

namespace
{

// The dpkg states in which the package's files are on the machine: all but
// "not-installed" and "config-files" (only its configuration files are
// left). "half-installed" is in: it is where every unpack and removal
// passes, so an upgrade or removal that broke off (or a run read while
// dpkg works) leaves the files, whole or in part, until dpkg finishes or
// the package is installed again; as "unpacked", "half-configured" and the
// two trigger states, it is software on the machine.
bool FilesAreOnTheMachine(std::string_view state)
{
    return state == "installed" || state == "triggers-pending" || state == "triggers-awaited" ||
           state == "half-configured" || state == "unpacked" || state == "half-installed";
}

}  // namespace

std::vector<PackageRecord> ReadInstalledDebianPackages(std::string_view output, const std::set<std::string>& names)
{
    std::vector<PackageRecord> records;
    // Name, state, version, architecture, maintainer, summary.
    std::vector<std::string> fields;
    const auto endRecord = [&] {
        if (fields.size() == 6 && FilesAreOnTheMachine(fields[1]) && names.count(fields[0]) != 0)
        {
            records.push_back({std::move(fields[0]), std::move(fields[2]), std::move(fields[3]), std::move(fields[4]),
                               std::move(fields[5])});
        }
        fields.clear();
    };
    ForEachLine(output, [&](std::string_view line) {
        if (line.empty())
        {
            endRecord();
        }
        else if (line.front() == ' ' || line.front() == '\t')
        {
            // A field continued on the next line: the line break is not part
            // of the text.
            if (!fields.empty())
            {
                fields.back().append(line);
            }
        }
        else if (line.front() == '=')
        {
            if (!fields.empty())
            {
                fields.emplace_back(line.substr(1));
            }
        }
        else
        {
            endRecord();
            fields.emplace_back(line);
        }
    });
    endRecord();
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
