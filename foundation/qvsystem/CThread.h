#pragma once

// A thread that runs one function object, with join, detach, interruption
// (Boost.Thread's cooperative interruption) and a weak join that is safe
// from the thread itself.
//
// Thread safety: driven by its owner's thread; only Interrupt, GetThread and
// the joins may come from another thread. Destroying the object from inside
// its own body is allowed: the thread detaches itself.

#include <functional>
#include <memory>
#include <string>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>

namespace qvsystem
{

class CThread
{
public:
    using Body = std::function<void()>;

    explicit CThread(Body body);
    ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts a thread running a copy of the body, unless a thread of this
    // object is still joinable. Throws boost::thread_resource_error when no
    // thread can be started.
    void RunThread();
    // Throws boost::thread_resource_error (deadlock) when called from the
    // thread itself.
    void Join();
    void Detach();
    void Interrupt();
    boost::thread& GetThread() { return m_thread; }

    // From the thread itself: detaches and answers true. Otherwise joins
    // when joinable (true), or answers false. A join refused for deadlock
    // detaches when `detachIfSelf`; an interrupted join answers false.
    bool weakJoin(bool detachIfSelf);

private:
    Body m_body;
    boost::thread m_thread;
};

// Joins `thread` until `deadline`: true when it ended. A stop's join is not
// an interruption point: a thread whose own stop gave up on it (and left its
// interruption pending) may later run a destructor that stops something
// else, and an interruption thrown there would end the process.
bool JoinUninterrupted(boost::thread& thread, boost::chrono::steady_clock::time_point deadline);

// Records the calling thread's name in the log ("Thread: <name>").
void SetCurrentThreadName(const std::wstring& name);

}  // namespace qvsystem
