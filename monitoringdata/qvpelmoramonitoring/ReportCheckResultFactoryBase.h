#pragma once

// How the check-result store creates its reports, so tests can capture them.
//
// Thread safety: implementations hold no state; Create may be called from
// any thread.

#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>
#include <functional>
#include <optional>

#include "monitoringdata/qvproviderapi/CheckResult.h"

namespace qvpelmoramonitoring
{

// Called once per report with the result's CheckResultID and the outcome.
using CheckResultReportCompletion =
    std::function<void(const boost::uuids::uuid& checkResultID, const boost::system::error_code& error)>;

class ReportCheckResultFactoryBase
{
public:
    virtual ~ReportCheckResultFactoryBase() = default;

    // Creates one report and starts it at once; the report keeps itself
    // alive until its outcome has been handed to `completion`.
    virtual void Create(const qvproviderapi::MonitoringData::CheckResult& result,
                        const std::optional<qvproviderapi::MonitoringData::CheckResult>& previousResult,
                        qvproviderapi::MonitoringData::CheckResultReportOptions options,
                        CheckResultReportCompletion completion) = 0;
};

}  // namespace qvpelmoramonitoring
