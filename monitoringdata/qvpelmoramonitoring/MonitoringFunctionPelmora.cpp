/*
 * Sends one command with a guarded handler that keeps the request alive, and turns a missing
 * sender or a throwing one into an UnknownError answer with an empty command. Callers therefore
 * handle failure in their handler alone and must expect it to run before the send returns.
 */
#include "monitoringdata/qvpelmoramonitoring/MonitoringFunctionPelmora.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvbrumletid/MagicBrumletID.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "monitoringdata/qvpelmoramonitoring/AnswerGuard.h"

namespace qvpelmoramonitoring
{

MonitoringFunctionPelmora::MonitoringFunctionPelmora(ReportRequestContext context) : m_context(std::move(context)) {}

MonitoringFunctionPelmora::~MonitoringFunctionPelmora() = default;

void MonitoringFunctionPelmora::SendBCommandToProvider(const qvbcommand::BCommand& command, AnswerHandler handler)
{
    auto self = shared_from_this();
    auto guarded = AnswerGuard::Guard(
        [self, handler = std::move(handler)](const boost::system::error_code& error,
                                             const qvbcommand::BCommand& answer) { handler(error, answer); },
        m_context.timers, m_context.timeout);
    if (!m_context.sender)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"no command sender");
        guarded(qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::UnknownError), qvbcommand::BCommand());
        return;
    }
    try
    {
        // The guard is passed without being moved, because the catch below may still need it. If
        // the sender has already answered and then throws, the guard keeps the handler from
        // running twice.
        m_context.sender->SendBCommandToProvider(qvbrumletid::MagicBrumletID::MonitoringData, command, guarded);
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"%1%", e.what());
        guarded(qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::UnknownError), qvbcommand::BCommand());
    }
}

}  // namespace qvpelmoramonitoring
