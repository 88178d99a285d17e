/*
 * Saves snapshots to one file, one write at a time, on the caller's thread or on a writer thread
 * started at first need. WriteNow and the thread's loop both claim m_busy under m_mutex, run
 * Execute with the mutex released and give m_busy back through EndWrite. Writers, idle waiters and
 * the thread all sleep on m_changed with conditions of their own, so a change of the shared state
 * is followed by a wake-up. Stop is final: the thread ends, and later snapshots are written
 * inline.
 */
#include "monitoringdata/qvpelmoramonitoring/CheckResultStoreWriter.h"

#include <exception>
#include <mutex>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"

namespace qvpelmoramonitoring
{

CheckResultStoreWriter::CheckResultStoreWriter(boost::filesystem::path path) : m_path(std::move(path)) {}

CheckResultStoreWriter::~CheckResultStoreWriter()
{
    Stop();
}

void CheckResultStoreWriter::BeginWrite(bool dropQueued) QV_NO_THREAD_SAFETY_ANALYSIS
{
    std::unique_lock<qvstd::Mutex> lock(m_mutex);
    m_changed.wait(lock, [this]() QV_NO_THREAD_SAFETY_ANALYSIS { return !m_busy; });
    // Done after the wait and under the same lock that sets m_busy, so a snapshot queued during
    // the wait goes too, and the thread cannot start an older one in between.
    if (dropQueued)
    {
        m_queued.reset();
    }
    m_busy = true;
}

void CheckResultStoreWriter::EndWrite(bool written)
{
    {
        qvstd::MutexLock lock(m_mutex);
        m_busy = false;
        // Holds the outcome of the latest write alone: a success clears an earlier failure.
        m_lastWriteFailed = !written;
    }
    m_changed.notify_all();
}

void CheckResultStoreWriter::WaitUntilIdle() QV_NO_THREAD_SAFETY_ANALYSIS
{
    std::unique_lock<qvstd::Mutex> lock(m_mutex);
    m_changed.wait(lock, [this]() QV_NO_THREAD_SAFETY_ANALYSIS { return !m_busy && !m_queued; });
}

bool CheckResultStoreWriter::WriteNow(const Snapshot& snapshot)
{
    BeginWrite(true);
    const bool written = Execute(snapshot);
    EndWrite(written);
    return written;
}

void CheckResultStoreWriter::WriteLater(Snapshot snapshot, Completion done)
{
    bool queued = false;
    {
        qvstd::MutexLock lock(m_mutex);
        if (!m_stopped)
        {
            try
            {
                // The thread starts before the snapshot is moved from: if std::thread throws,
                // snapshot and done are still whole for the inline write below. A new thread
                // blocks on m_mutex until the job is queued.
                if (!m_thread.joinable())
                {
                    m_thread = std::thread([this] { Run(); });
                }
                m_queued = Job{std::move(snapshot), std::move(done)};
                queued = true;
            }
            catch (const std::exception& e)
            {
                // No thread to be had: the write is done here instead.
                QV_LOG_FN(qvapplog::LogLevel::Error, L"no writer thread: %1%", qvstd::Utf8ToWide(e.what()));
            }
        }
    }
    if (queued)
    {
        m_changed.notify_all();
        return;
    }
    const bool written = WriteNow(snapshot);
    if (done)
    {
        done(written);
    }
}

bool CheckResultStoreWriter::Stop()
{
    std::thread thread;
    bool dropped = false;
    {
        qvstd::MutexLock lock(m_mutex);
        m_stopping = true;
        m_stopped = true;
        dropped = m_queued.has_value();
        m_queued.reset();
        // Taken out so that the join happens without the mutex, which Run needs in order to
        // finish. A second Stop, such as the destructor's, finds no thread to join.
        thread = std::move(m_thread);
    }
    m_changed.notify_all();
    if (thread.joinable())
    {
        thread.join();
    }
    qvstd::MutexLock lock(m_mutex);
    return dropped || m_lastWriteFailed;
}

void CheckResultStoreWriter::Run() QV_NO_THREAD_SAFETY_ANALYSIS
{
    for (;;)
    {
        Job job;
        {
            std::unique_lock<qvstd::Mutex> lock(m_mutex);
            m_changed.wait(lock, [this]() QV_NO_THREAD_SAFETY_ANALYSIS {
                return m_stopping || (m_queued.has_value() && !m_busy);
            });
            if (m_stopping)
            {
                return;
            }
            job = std::move(*m_queued);
            m_queued.reset();
            m_busy = true;
        }
        const bool written = Execute(job.snapshot);
        // Before the write counts as ended: whoever waited for the writer
        // to be idle finds its completion delivered.
        if (job.done)
        {
            // Runs while m_busy is still set: a completion that calls WriteNow or WaitUntilIdle
            // would wait for itself. An exception from it would leave the thread function and end
            // the process.
            job.done(written);
        }
        EndWrite(written);
    }
}

bool CheckResultStoreWriter::Execute(const Snapshot& snapshot) const
{
    // Nothing may leave a save: the store's final save runs inside the
    // controller's stop.
    try
    {
        if (!StoreFile::Write(m_path, CheckResultStorageFromElements(snapshot.entries, snapshot.policyData)))
        {
            return false;
        }
        // What a kill after this moment cannot take: every result that
        // entered up to the last one written.
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Debug, L"%1% written: %2% results, the last entered as number %3%",
                          m_path.filename().wstring(), snapshot.entries.size(),
                          snapshot.entries.empty() ? 0 : snapshot.entries.back().sequence);
        return true;
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"saving %1% failed: %2%", m_path.wstring(),
                          qvstd::Utf8ToWide(e.what()));
        return false;
    }
}

}  // namespace qvpelmoramonitoring
