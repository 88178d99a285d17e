/*
 * Wraps a boost::thread that runs a stored callable and can be joined, detached or interrupted.
 * Construction only stores the callable; RunThread starts it, and the destructor waits for it
 * through weakJoin, detaching whatever is still joinable.
 */
#include "foundation/qvsystem/CThread.h"

#include <cerrno>
#include <sstream>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvsystem
{

namespace
{

std::wstring ThreadIdText(const boost::thread::id& id)
{
    std::ostringstream text;
    text << id;
    return qvstd::Utf8ToWide(text.str());
}

}  // namespace

CThread::CThread(Body body) : m_body(std::move(body)) {}

CThread::~CThread()
{
    weakJoin(true);
    // An interrupted weak join leaves a joinable thread behind, and
    // destroying a joinable boost::thread ends the process.
    if (m_thread.joinable())
    {
        // Logged before detaching, because afterwards the handle no longer knows the thread's id.
        QV_LOG(qvapplog::LogLevel::Info, L"%1% - thread %2% detached on destruction", L"~CThread",
               ThreadIdText(m_thread.get_id()));
        m_thread.detach();
    }
}

void CThread::RunThread()
{
    // A second call does nothing while the handle is joinable; after a join or detach the body can
    // be started again.
    if (m_thread.joinable())
    {
        return;
    }
    // The thread gets its own copy, so a detached thread does not reach into this object after it
    // is gone, and m_body stays available for another run.
    Body body = m_body;
    m_thread = boost::thread([body = std::move(body)] {
        try
        {
            body();
        }
        catch (const boost::thread_interrupted&)
        {
            QV_LOG(qvapplog::LogLevel::Info, L"%1% - thread terminated by interruption", L"operator()");
        }
    });
}

void CThread::Join()
{
    // Unlike weakJoin, this lets an interruption of the waiting thread reach the caller as an
    // exception.
    m_thread.join();
}

void CThread::Detach()
{
    m_thread.detach();
}

void CThread::Interrupt()
{
    m_thread.interrupt();
}

// Returns true when the thread was joined or has detached itself, and false when there was nothing
// to join or the wait was interrupted.
bool CThread::weakJoin(bool detachIfSelf)
{
    if (m_thread.joinable() && m_thread.get_id() == boost::this_thread::get_id())
    {
        // Joining here would wait for ourselves for ever.
        const boost::thread::id id = m_thread.get_id();
        m_thread.detach();
        QV_LOG(qvapplog::LogLevel::Info, L"%1% - thread %2% has succesfully detached itself", L"weakJoin",
               ThreadIdText(id));
        return true;
    }
    if (!m_thread.joinable())
    {
        return false;
    }
    try
    {
        m_thread.join();
        return true;
    }
    catch (const boost::thread_interrupted&)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"%1% - interrupted during a join() call", L"weakJoin");
        return false;
    }
    catch (const boost::system::system_error& error)
    {
        if (error.code().value() == EDEADLK)
        {
            if (detachIfSelf)
            {
                m_thread.detach();
            }
            return false;
        }
        return error.code().value() == EINVAL;
    }
}

bool JoinUninterrupted(boost::thread& thread, boost::chrono::steady_clock::time_point deadline)
{
    // try_join_until is an interruption point and could otherwise throw. On a timeout it returns
    // false and the thread stays joinable.
    const boost::this_thread::disable_interruption uninterrupted;
    return thread.try_join_until(deadline);
}

void SetCurrentThreadName(const std::wstring& name)
{
    QV_LOG(qvapplog::LogLevel::Verbose, L"Thread: %1%", name);
}

}  // namespace qvsystem
