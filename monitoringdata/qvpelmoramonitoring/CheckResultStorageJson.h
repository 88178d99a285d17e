#pragma once

// The file "CheckResultStorage.json": the stored results in the order they
// were made (the order of the file says it, which the creation times cannot:
// they come from a wall clock that steps), and the last applied policy data,
// as jsoncpp's styled text with a newline at the end. A file in that layout
// is written back as it was read, byte for byte, so a file the start read
// whole still fits its bound when it is written again.
//
// Stateless; thread-safe.

#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qvjson/JsonStoreReader.h"
#include "monitoringdata/qvpelmoramonitoring/BasicPolicyData.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultContainer.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"

namespace qvpelmoramonitoring
{

// The write bound of the store (StoreReadBound says what a start keeps,
// StoreTextBound what text it parses at most). A
// stored result takes about 370 bytes, and the store grows only by pending
// results while the main daemon is away: reported and failed ones go after
// their lifetimes, and a result that brings no change is not stored. 32 MiB
// holds some 90,000 results: 30 checks that each changed state every 15
// minutes of a month without the main daemon, four times the 20,000 the
// store's saves are sized for. A file of that size loads in some 8 s and
// 270 MB (MinSizeRel, on a loaded machine); twice the size, twice that.
inline constexpr std::size_t kCheckResultStoreMaxBytes = 32 * 1024 * 1024;
// What a load may build, whatever the file holds: a stored result takes
// over 250 bytes and some 20 values (a list record in its additional data
// a few per item), so a file of the bound holds fewer than 262,144 of them,
// each far below 262,144 values. One result is parsed at a time.
inline constexpr qvjson::JsonStoreReader::Limits kCheckResultStoreLimits{
    StoreTextBound(kCheckResultStoreMaxBytes) / 128, 1u << 18};

using CheckResultLoadCallback =
    std::function<void(const qvproviderapi::MonitoringData::CheckResult&, CheckResultReportState,
                       qvproviderapi::MonitoringData::CheckResultReportOptions)>;
using PolicyVersionLoadCallback = std::function<void(const boost::uuids::uuid&)>;
using PolicyCheckLoadCallback = std::function<void(const std::pair<boost::uuids::uuid, std::int32_t>&)>;

std::string CheckResultStorageToJson(const std::vector<StoredCheckResult>& entries, const BasicPolicyData& policyData);

// The same file in two steps, so that the text of each result is made once,
// when it is stored, and a write only joins texts. The head of a result's
// element of "CheckResults" is its text as it stands in the file up to the
// value of "ReportState", which sorts after every other member written:
// what follows is the report state, which changes in the store.
std::shared_ptr<const std::string> CheckResultElementHead(
    const qvproviderapi::MonitoringData::CheckResult& result,
    qvproviderapi::MonitoringData::CheckResultReportOptions reportOptions);
// The file around such elements (given in file order); throws
// std::logic_error for an element without a head.
std::string CheckResultStorageFromElements(const std::vector<CheckResultElement>& elements,
                                           const BasicPolicyData& policyData);

// What an element (given its head) and the file around the elements take at
// most in that text: the file never exceeds the frame plus its elements.
std::size_t CheckResultElementBytes(const CheckResultElement& element);
std::size_t CheckResultStorageFrameBytes(const BasicPolicyData& policyData);

// Hands every complete result (then the policy data) to the callbacks, the
// results in the order they were made: the order of the file, or by
// "Sequence" when each has one (files of the version before); ties in file
// order.
// Returns false when the text is not JSON, its top level is not an object,
// it passes kCheckResultStoreLimits, or it has results of which none is
// usable (the file is then unusable); elements lacking a field are skipped.
// A report state outside 0 to 2 is loaded as pending, with a log line, so the
// result is sent and later pruned instead of staying for ever.
// `abandoned`, when given, is asked before each element: once it says true
// the reading ends with CheckResultLoadAbandoned, whatever was handed over
// so far being the caller's to drop (a stop wants none of a file of tens of
// thousands of results).
struct CheckResultLoadAbandoned : std::runtime_error
{
    CheckResultLoadAbandoned() : std::runtime_error("the load of the check results was abandoned") {}
};
bool JsonToCheckResultStorage(const std::string& text, const CheckResultLoadCallback& resultCallback,
                              const PolicyVersionLoadCallback& policyVersionCallback,
                              const PolicyCheckLoadCallback& policyCheckCallback,
                              const std::function<bool()>& abandoned = {});

// What a start keeps of a file: its results in the order they were made
// (each with the text of its element), the policy data, and the results
// left out to keep within the read bound.
struct CheckResultFileContent
{
    std::vector<StoredCheckResult> results;
    BasicPolicyData policyData;
    RemovedToFit leftOut;
    // The file this writer makes of what was kept takes at most this.
    std::size_t bytes = 0;
};
// The same reading, keeping what the file this writer makes of it takes
// within `readBound` bytes: results are parsed one at a time, and whenever
// those kept would take more, the oldest go, reported ones first, then
// failed, then pending ones. Returns false as JsonToCheckResultStorage.
bool ReadCheckResultStorage(const std::string& text, std::size_t readBound, CheckResultFileContent& content,
                            const std::function<bool()>& abandoned = {});

}  // namespace qvpelmoramonitoring
