#pragma once

// Tells the main daemon (171/18) that all discovery data of the device were
// deleted and returns its result code (172/18 in the acknowledgement).
//
// Thread safety: Start is called only when the previous report completed
// (the store allows one report in flight), so the stored callback is never
// written while an answer reads it.

#include "monitoringdata/qvpelmoramonitoring/IReportDeleteDiscoveryData.h"
#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"

namespace qvpelmoramonitoring
{

class ReportDeleteDiscoveryData final : public IReportDeleteDiscoveryData, public MonitoringFunctionPelmora
{
public:
    explicit ReportDeleteDiscoveryData(ReportRequestContext context);
    ~ReportDeleteDiscoveryData() override;

    void Start(DeleteDiscoveryDataCompletion completion) override;
    void HandleResponse(const boost::system::error_code& error, const qvbcommand::BCommand& answer);

private:
    DeleteDiscoveryDataCompletion m_completion;
};

}  // namespace qvpelmoramonitoring
