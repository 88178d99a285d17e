#include "ipc/qvrcmd/RCmdAck.h"

#include <exception>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvrcmd
{

std::shared_ptr<RCmdAck> RCmdAck::Create(Callback callback)
{
    return std::make_shared<RCmdAck>(PrivateTag{}, std::move(callback));
}

RCmdAck::RCmdAck(PrivateTag, Callback callback)
    : m_callback(std::move(callback)), m_content(std::make_unique<RCmdAckContent>())
{
}

RCmdAck::~RCmdAck()
{
    // An exception must not leave a destructor (it would end the process);
    // the unanswered acknowledgement has been delivered by then anyway.
    try
    {
        Complete();
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Critical, L"completion callback threw: %1%", qvstd::Utf8ToWide(e.what()));
    }
    catch (...)
    {
        QV_LOG_FN(qvapplog::LogLevel::Critical, L"completion callback threw");
    }
}

void RCmdAck::Acknowledge(const qvstd::ByteArray& answer, std::int32_t result)
{
    m_content->result = result;
    m_content->answer = qvstd::ByteArray::Share(answer);
    Complete();
}

void RCmdAck::Complete()
{
    // Taken out first, so a callback that re-enters cannot run twice.
    Callback callback = std::exchange(m_callback, nullptr);
    if (callback)
    {
        callback(*m_content);
    }
}

}  // namespace qvrcmd
