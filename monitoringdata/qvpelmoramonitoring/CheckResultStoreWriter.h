#pragma once

// Writes "CheckResultStorage.json" for the check-result store. While the
// main daemon is away the file holds every pending result (tens of
// thousands after a month), and each new result rewrites it whole. So the
// text of each result is made once, when it is stored (its element's head,
// see CheckResultStorageJson.h), and a write only joins those texts; a file
// of many results is written on a thread of its own: the store's strand
// only takes the snapshot, a few bytes a result. Writes are coalesced: a
// snapshot waiting behind a write in progress is replaced by a newer one,
// which holds everything it held.
//
// On disk the file is always a whole one (the atomic writer), the old or
// the new. What the store holds reaches it at the latest with the write
// after the one in progress, so a kill -9 can lose only results made after
// the last write that ended began; the checks measure again at the next
// start and store a change that is still there. Each write that ended says
// so in the log (level 50), with how many results it holds and the place
// in the order of the last of them.
//
// Thread safety: WriteNow, WriteLater and Stop are called from the store's
// strand; the completion of WriteLater runs on the writer's thread. The
// queue is guarded by the writer's mutex, never held while a file is
// built or written.

#include <boost/filesystem/path.hpp>
#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/qvstd/ThreadAnnotations.h"
#include "monitoringdata/qvpelmoramonitoring/BasicPolicyData.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultContainer.h"

namespace qvpelmoramonitoring
{

class CheckResultStoreWriter
{
public:
    struct Snapshot
    {
        // In the order of entry.
        std::vector<CheckResultElement> entries;
        BasicPolicyData policyData;
    };
    // Whether the file was written.
    using Completion = std::function<void(bool written)>;

    explicit CheckResultStoreWriter(boost::filesystem::path path);
    // Stops (see Stop).
    ~CheckResultStoreWriter();
    CheckResultStoreWriter(const CheckResultStoreWriter&) = delete;
    CheckResultStoreWriter& operator=(const CheckResultStoreWriter&) = delete;

    // Writes on the calling thread, after a write in progress has ended; a
    // queued snapshot is dropped (this one is newer). False when the file
    // could not be written (logged).
    bool WriteNow(const Snapshot& snapshot);
    // Queues the snapshot for the writer's thread (started on first use),
    // replacing a queued one that has not started; its completion then
    // never runs. After Stop, writes at once and completes inline.
    void WriteLater(Snapshot snapshot, Completion done);
    // Lets a write in progress end, drops a queued one and ends the thread.
    // True when the file may be behind the last snapshot given: one was
    // dropped, or the last write failed.
    bool Stop();
    // Waits until no write is in progress or queued and the completions of
    // the writes that ended have run.
    void WaitUntilIdle();

private:
    struct Job
    {
        Snapshot snapshot;
        Completion done;
    };
    void Run();
    // Builds and writes the file; one at a time (the caller holds busy).
    bool Execute(const Snapshot& snapshot) const;
    // Marks a write as running, after waiting for one in progress.
    void BeginWrite(bool dropQueued);
    void EndWrite(bool written);

    const boost::filesystem::path m_path;

    qvstd::Mutex m_mutex;
    std::condition_variable_any m_changed;
    std::optional<Job> m_queued QV_GUARDED_BY(m_mutex);
    bool m_busy QV_GUARDED_BY(m_mutex) = false;
    bool m_stopping QV_GUARDED_BY(m_mutex) = false;
    bool m_stopped QV_GUARDED_BY(m_mutex) = false;
    bool m_lastWriteFailed QV_GUARDED_BY(m_mutex) = false;
    std::thread m_thread QV_GUARDED_BY(m_mutex);
};

}  // namespace qvpelmoramonitoring
