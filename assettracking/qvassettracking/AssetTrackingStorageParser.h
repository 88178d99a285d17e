#pragma once

// The format of the three inventory store files: one JSON object whose
// "Data" array holds the entries of the kind, newest first. Every entry has
// "ID" (braced UUID), "CreatedAt" (ISO basic time) and "ReportState" next
// to the members of its kind; absent optional fields are left out.
//
// Thread safety: stateless.

#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "assettracking/qvassettracking/AssetTrackingStorageEntry.h"
#include "foundation/qvjson/JsonStoreReader.h"
#include "monitoringdata/qvmonitoringlayer/SHardwareInformation.h"
#include "monitoringdata/qvmonitoringlayer/SSoftwareProduct.h"
#include "monitoringdata/qvmonitoringlayer/SSystemInformation.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"

namespace qvassettracking
{

// The largest file of each kind the store reads; a larger one is set aside
// unread. A kind gets an entry only when a collection run (one per 300 s)
// finds a change, and reported entries go after 30 days. A system entry
// takes under 1 KB and a hardware entry under 4 KB: 16 MiB holds 16,000 and
// 4,000 of them, more than a month of changes at every run (8,640) and
// changes of the hardware far beyond a hundred a day. A software entry holds
// the whole list (the hand-installed packages on Debian, 147 on a test
// machine; every package on RPM systems), about 250 bytes a package: 16 MiB
// holds a list of 2,200 packages that changed every day of the month. A
// software file of that size peaks at 144 MB as it loads, and a stop that
// saves it twice takes 6 s (MinSizeRel, on a loaded machine): its saves run
// on the controller's strand, and at 70 MB the stop passed its 10 s.
inline constexpr std::size_t kSystemStoreMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kHardwareStoreMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kSoftwareStoreMaxBytes = 16 * 1024 * 1024;
// What a load may build, whatever the file holds: an entry takes over 100
// bytes; a system or hardware entry has some hundreds of values, a software
// entry 16 a package, about 16 bytes of the file each, so one entry of a
// software file of the bound has fewer than a sixteenth of its bytes in
// values. One entry is parsed at a time.
inline constexpr qvjson::JsonStoreReader::Limits kSystemStoreLimits{
    qvpelmoramonitoring::StoreTextBound(kSystemStoreMaxBytes) / 64, 1u << 16};
inline constexpr qvjson::JsonStoreReader::Limits kHardwareStoreLimits{
    qvpelmoramonitoring::StoreTextBound(kHardwareStoreMaxBytes) / 64, 1u << 16};
inline constexpr qvjson::JsonStoreReader::Limits kSoftwareStoreLimits{
    qvpelmoramonitoring::StoreTextBound(kSoftwareStoreMaxBytes) / 64, kSoftwareStoreMaxBytes / 16};

using SystemEntry = AssetTrackingStorageEntry<qvmonitoringlayer::SSystemInformation>;
using HardwareEntry = AssetTrackingStorageEntry<qvmonitoringlayer::SHardwareInformation>;
using SoftwareEntry = AssetTrackingStorageEntry<qvmonitoringlayer::SSoftwareProducts>;

class AssetTrackingStorageParser
{
public:
    // The complete file text (StoreFile::ToText: tab-indented, UTF-8 as it
    // stands, each byte that is not UTF-8 as U+FFFD, one final line feed), the entries in the order given.
    static std::string WriteSystemInfo(const std::vector<SystemEntry>& entries);
    static std::string WriteHardwareInfo(const std::vector<HardwareEntry>& entries);
    static std::string WriteSoftwareProducts(const std::vector<SoftwareEntry>& entries);

    // Calls `receive` once per readable entry, in file order. Returns false
    // when the text is not empty but is no JSON object with a "Data" array,
    // passes its kind's limits above, or has entries of which none is
    // readable (the caller moves such a file aside); entries without a
    // readable header are passed over silently.
    static bool ReadSystemInfo(const std::string& text, const std::function<void(const SystemEntry&)>& receive);
    static bool ReadHardwareInfo(const std::string& text, const std::function<void(const HardwareEntry&)>& receive);
    static bool ReadSoftwareProducts(const std::string& text, const std::function<void(const SoftwareEntry&)>& receive);
    // Thrown out of a read whose `stop` was set (a store that stops during
    // its load): what was read so far is incomplete.
    struct Stopped
    {
    };
    // As ReadSoftwareProducts, but throws Stopped once `stop` is set, seen
    // between entries and within an entry's products.
    static bool ReadSoftwareProductsUntil(const std::string& text,
                                          const std::function<void(const SoftwareEntry&)>& receive,
                                          const std::atomic<bool>& stop);

    struct EntryHeader
    {
        boost::uuids::uuid ID{};
        boost::posix_time::ptime CreatedAt;
        AssetTrackingReportState ReportState = NotReported;
    };
    // All three members or nothing.
    static std::optional<EntryHeader> ReadEntryHeader(const Json::Value& entry);

    // Throws qvstd::CException for a missing or malformed required member.
    static qvmonitoringlayer::SSoftwareProduct ParseSoftwareProduct(const Json::Value& product);
};

}  // namespace qvassettracking
