#include "foundation/qvasyncwrapper/AsioStrand.h"

#include <deque>
#include <utility>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include "foundation/qvstd/ThreadAnnotations.h"

namespace qvasyncwrapper
{

struct AsioStrand::Queue
{
    explicit Queue(boost::asio::io_context& io) : context(io) {}

    boost::asio::io_context& context;
    qvstd::Mutex mutex;
    std::deque<Handler> handlers QV_GUARDED_BY(mutex);
    // A turn is posted to the pool, or handlers run (on a worker or inline).
    // Handlers wait only while it is set.
    bool busy QV_GUARDED_BY(mutex) = false;
};

namespace
{

using Queue = AsioStrand::Queue;

// The strands whose handlers this thread runs, innermost first: a handler
// that dispatches inline to another strand is still inside its own.
struct Frame
{
    const Queue* queue;
    const Frame* outer;
};

thread_local const Frame* t_frames = nullptr;

class Inside
{
public:
    explicit Inside(const Queue* queue) : m_frame{queue, t_frames} { t_frames = &m_frame; }
    ~Inside() { t_frames = m_frame.outer; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    const Frame m_frame;
};

bool RunsIn(const Queue* queue)
{
    for (const Frame* frame = t_frames; frame != nullptr; frame = frame->outer)
    {
        if (frame->queue == queue)
        {
            return true;
        }
    }
    return false;
}

void PostTurn(const std::shared_ptr<Queue>& queue);
void ContinueTurns(const std::shared_ptr<Queue>& queue);

// One turn on a worker: runs what was queued when it began; what is queued
// meanwhile gets the next turn, so a busy strand lets the pool's other work
// in between.
void RunTurn(const std::shared_ptr<Queue>& queue)
{
    std::deque<AsioStrand::Handler> batch;
    {
        const qvstd::MutexLock lock(queue->mutex);
        batch.swap(queue->handlers);
    }
    // Also when a handler throws: the rest keep their place ahead of what
    // came later, and the exception goes on to the worker.
    struct EndOfTurn
    {
        const std::shared_ptr<Queue>& queue;
        std::deque<AsioStrand::Handler>& rest;
        ~EndOfTurn()
        {
            bool more = false;
            {
                const qvstd::MutexLock lock(queue->mutex);
                queue->handlers.insert(queue->handlers.begin(), std::make_move_iterator(rest.begin()),
                                       std::make_move_iterator(rest.end()));
                more = !queue->handlers.empty();
                queue->busy = more;
            }
            rest.clear();
            if (more)
            {
                ContinueTurns(queue);
            }
        }
    } endOfTurn{queue, batch};
    const Inside inside(queue.get());
    while (!batch.empty())
    {
        const AsioStrand::Handler handler = std::move(batch.front());
        batch.pop_front();
        handler();
    }
}

// The pool's work item of a turn. Destroyed without running (the io_context
// went with its queued work), it takes the strand's waiting handlers with it,
// as the pool's own queue does.
class Turn
{
public:
    explicit Turn(std::shared_ptr<Queue> queue) : m_queue(std::move(queue)) {}
    Turn(Turn&& other) noexcept : m_queue(std::move(other.m_queue)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn()
    {
        if (!m_queue)
        {
            return;
        }
        std::deque<AsioStrand::Handler> dropped;
        const qvstd::MutexLock lock(m_queue->mutex);
        dropped.swap(m_queue->handlers);
        m_queue->busy = false;
    }

    void operator()()
    {
        const std::shared_ptr<Queue> queue = std::move(m_queue);
        RunTurn(queue);
    }

private:
    std::shared_ptr<Queue> m_queue;
};

void PostTurn(const std::shared_ptr<Queue>& queue)
{
    boost::asio::post(queue->context, Turn(queue));
}

// At the end of a turn, on its worker: the next turn is queued as that
// worker's continuation, as Boost's own strand does; it is free at once.
void ContinueTurns(const std::shared_ptr<Queue>& queue)
{
    boost::asio::defer(queue->context, Turn(queue));
}

}  // namespace

AsioStrand::AsioStrand(IIOServiceImpl& service)
    : m_service(&service), m_context(*service.GetIOContext()), m_queue(std::make_shared<Queue>(*service.GetIOContext()))
{
}

void AsioStrand::Post(Handler&& handler)
{
    if (handler)
    {
        bool start = false;
        {
            const qvstd::MutexLock lock(m_queue->mutex);
            m_queue->handlers.push_back(std::move(handler));
            start = !m_queue->busy;
            m_queue->busy = true;
        }
        if (start)
        {
            PostTurn(m_queue);
        }
    }
    m_service->OnWorkPosted();
}

void AsioStrand::Post(const Handler& handler)
{
    Post(Handler(handler));
}

void AsioStrand::Dispatch(Handler&& handler)
{
    if (!handler)
    {
        m_service->OnWorkPosted();
        return;
    }
    if (RunsIn(m_queue.get()))
    {
        handler();
        m_service->OnWorkPosted();
        return;
    }
    bool claimed = false;
    if (m_context.get_executor().running_in_this_thread())
    {
        const qvstd::MutexLock lock(m_queue->mutex);
        if (!m_queue->busy)
        {
            m_queue->busy = true;
            claimed = true;
        }
    }
    if (!claimed)
    {
        Post(std::move(handler));
        return;
    }
    {
        // What was posted while it ran waits for a turn of its own.
        struct EndOfInlineRun
        {
            const std::shared_ptr<Queue>& queue;
            ~EndOfInlineRun()
            {
                bool more = false;
                {
                    const qvstd::MutexLock lock(queue->mutex);
                    more = !queue->handlers.empty();
                    queue->busy = more;
                }
                if (more)
                {
                    // Not deferred: the caller's own handler may go on for
                    // long, and what is deferred waits for it to end.
                    PostTurn(queue);
                }
            }
        } endOfRun{m_queue};
        const Inside inside(m_queue.get());
        handler();
    }
    m_service->OnWorkPosted();
}

void AsioStrand::Dispatch(const Handler& handler)
{
    Dispatch(Handler(handler));
}

bool AsioStrand::RunningInThisThread() const
{
    return RunsIn(m_queue.get());
}

boost::asio::io_context& AsioStrand::GetIOContext()
{
    return m_context;
}

}  // namespace qvasyncwrapper
