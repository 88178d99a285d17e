#pragma once

// The installed packages as the package tools print them, one line per
// package with five tab-separated fields: name, version, architecture,
// maintainer (dpkg) or vendor (rpm), summary. Only the first four tabs
// split; later tabs stay in the summary.
//
// Thread safety: stateless.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "monitoringdata/qvmonitoringlayer/SSoftwareProduct.h"

namespace qvassettracking
{

struct PackageRecord
{
    std::string Name;
    std::string Version;
    std::string Architecture;
    std::string Vendor;
    std::string Summary;
};

// nullopt for a line with fewer than four tabs.
std::optional<PackageRecord> ParsePackageLine(std::string_view line);

// The records of every line, in output order; with a non-empty `names`,
// only packages of those exact names.
std::vector<PackageRecord> ReadPackageList(std::string_view output, const std::set<std::string>* names = nullptr);

// dpkg-query's output in the form of kDpkgQueryFormat: a record per
// package, its name on a line of its own and each further field (state,
// version, architecture, maintainer, summary) on a line after "=". dpkg
// writes a line break inside a field only before a blank (a field continued
// on the next line), so a line that begins with a blank continues the field
// before it; a tab or line break in a field never shifts the others. Only
// packages in `names` whose files are on the machine (not those removed
// with only their configuration files left); a record of another shape is
// skipped.
std::vector<PackageRecord> ReadInstalledDebianPackages(std::string_view output, const std::set<std::string>& names);

// Name, vendor and version; no date, nil Id, update type 0.
qvmonitoringlayer::SSoftwareProducts ToSoftwareProducts(const std::vector<PackageRecord>& records);

// Case-insensitive by name (characters upper-cased in the global locale; a
// prefix first).
void SortByNameIgnoringCase(std::vector<PackageRecord>& records);

}  // namespace qvassettracking
