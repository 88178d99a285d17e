#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"

namespace qvpelmoramonitoring
{

void LogLeftOut(const boost::filesystem::path& path, std::size_t maxBytes, const LeftOut& leftOut)
{
    if (leftOut.Total() == 0)
    {
        return;
    }
    QV_LOG_FN_OUTCOME(
        qvapplog::LogLevel::Error,
        L"%1% would exceed %2% bytes: left out %3% reported, %4% failed and %5% unreported entries (those are "
        L"lost, never reported), oldest first",
        path.wstring(), maxBytes, leftOut.reported, leftOut.failed, leftOut.unreported);
}

}  // namespace qvpelmoramonitoring
