#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/qvapplog/Log.h"
#include "ossession/qvossession/SysSessionInfoManager.h"

namespace qvossession
{

namespace
{

// Building the table waits on bus replies (each with its own time-out, but
// many of them); the caller is usually a worker of the I/O pool, which must
// not stall on a slow bus. The query therefore runs on a thread of its own
// and the caller waits for it only this long.
constexpr std::chrono::seconds kOwnSessionWait{20};

struct BoundedQuery
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int id = -1;
    std::exception_ptr error;
};

// The query of one kind still running, if any: callers that come while it
// runs wait for its answer instead of each leaving a thread of its own
// behind a start that takes long.
struct QuerySlot
{
    std::mutex mutex;
    std::shared_ptr<BoundedQuery> running;
};

void StartQuery(const std::shared_ptr<BoundedQuery>& query, std::function<int(ISysSessionInfoManager&)> ask)
{
    std::thread([query, ask = std::move(ask)]() {
        int id = -1;
        std::exception_ptr error;
        try
        {
            if (const auto manager = SysSessionInfoManager::Instance())
            {
                id = ask(*manager);
            }
        }
        catch (...)
        {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(query->mutex);
        query->id = id;
        query->error = error;
        query->finished = true;
        query->done.notify_all();
    }).detach();
}

// Runs `ask` on a manager from Instance on a thread of its own, or waits
// for the one of its slot still running; -1 when there is no manager or the
// answer does not come in time. Exceptions pass to the caller.
int AskManagerBounded(QuerySlot& slot, std::function<int(ISysSessionInfoManager&)> ask, const wchar_t* lateLine)
{
    std::shared_ptr<BoundedQuery> query;
    {
        std::lock_guard<std::mutex> slotLock(slot.mutex);
        if (slot.running)
        {
            std::lock_guard<std::mutex> lock(slot.running->mutex);
            if (!slot.running->finished)
            {
                query = slot.running;
            }
        }
        if (!query)
        {
            query = std::make_shared<BoundedQuery>();
            slot.running = query;
            StartQuery(query, std::move(ask));
        }
    }
    std::unique_lock<std::mutex> lock(query->mutex);
    if (!query->done.wait_for(lock, kOwnSessionWait, [&]() { return query->finished; }))
    {
        QV_LOG(qvapplog::LogLevel::Error, lateLine);
        return -1;
    }
    if (query->error)
    {
        std::rethrow_exception(query->error);
    }
    return query->id;
}

}  // namespace

int GetOwnProcessSessionId()
{
    static QuerySlot slot;
    return AskManagerBounded(
        slot,
        [](ISysSessionInfoManager& manager) {
            const auto session = manager.GetOwnProcessSession();
            return session ? session->GetId() : -1;
        },
        L"SysSessionInfoManager: own session not found in time");
}

int GetFirstSessionId()
{
    static QuerySlot slot;
    return AskManagerBounded(
        slot,
        [](ISysSessionInfoManager& manager) {
            const auto sessions = manager.GetSessions();
            return sessions.empty() ? -1 : sessions.front()->GetId();
        },
        L"SysSessionInfoManager: sessions not listed in time");
}

}  // namespace qvossession
