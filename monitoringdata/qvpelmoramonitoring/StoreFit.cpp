/*
 * Logs how many entries of each group a store file had to give up, worded for a start or for a
 * save.
 */
#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"

namespace qvpelmoramonitoring
{

void LogLeftOut(const boost::filesystem::path& path, std::size_t maxBytes, const LeftOut& leftOut, FitWhen when)
{
    // An empty count writes no line, so a caller need not check first.
    if (leftOut.Total() == 0)
    {
        return;
    }
    if (when == FitWhen::Load)
    {
        // At a start the bound applies to the entries as this writer lays them out, not to the
        // file's size on disk, and the text says so.
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error,
                          L"%1% holds more than a start keeps (%2% bytes as this version writes them): left out %3% "
                          L"reported, %4% failed and %5% unreported entries (those are lost, never reported), "
                          L"oldest first",
                          path.wstring(), maxBytes, leftOut.reported, leftOut.failed, leftOut.unreported);
        return;
    }
    QV_LOG_FN_OUTCOME(
        qvapplog::LogLevel::Error,
        L"%1% would exceed %2% bytes: left out %3% reported, %4% failed and %5% unreported entries (those are "
        L"lost, never reported), oldest first",
        path.wstring(), maxBytes, leftOut.reported, leftOut.failed, leftOut.unreported);
}

}  // namespace qvpelmoramonitoring
