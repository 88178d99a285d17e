/*
 * The factory hands out timers that hold a callback but no clock, and keeps a reference to each
 * one it made. A test picks the armed ones by interval with Running and calls Fire, which runs the
 * callback on the test's own thread before it returns. Pause can be undone by Start, while Stop is
 * final.
 */
#pragma once

// Recurring timers that fire only when a test says so.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"

namespace qvossessiontest
{

class ManualTimer : public qvasyncwrapper::IRecurringTimer
{
public:
    ManualTimer(std::function<void()> callback, boost::posix_time::time_duration interval, bool started)
        : m_callback(std::move(callback)), m_interval(interval), m_started(started)
    {
    }
    void Start() override { Set(true); }
    void Stop() override
    {
        // Dropping the callback also releases what it captured, which could otherwise live as long
        // as the factory's list.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started = false;
        m_stopped = true;
        m_callback = nullptr;
    }
    void Pause() override { Set(false); }
    void SetInterval(const boost::posix_time::time_duration& interval) override { m_interval = interval; }
    boost::posix_time::time_duration GetInterval() const override { return m_interval; }
    void SetStopHandler(std::function<void()>) override {}

    // Runs the callback once when the timer is armed.
    bool Fire()
    {
        // The callback is copied under the lock and called outside it. The mutex is not recursive,
        // so a callback that stops or pauses its own timer would deadlock otherwise, and the copy
        // stays valid when Stop clears the member.
        std::function<void()> callback;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_started || !m_callback)
            {
                return false;
            }
            callback = m_callback;
        }
        callback();
        return true;
    }
    bool IsRunning()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_started && !m_stopped;
    }

private:
    void Set(bool started)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Once stopped, a later Start changes nothing.
        if (!m_stopped)
        {
            m_started = started;
        }
    }
    std::mutex m_mutex;
    std::function<void()> m_callback;
    boost::posix_time::time_duration m_interval;
    bool m_started = false;
    bool m_stopped = false;
};

class ManualTimerFactory : public qvasyncwrapper::IRecurringTimerFactory
{
public:
    std::unique_ptr<qvasyncwrapper::IRecurringTimerFactory> Clone() const override
    {
        // The clone starts with an empty list: timers made through it don't appear in this
        // factory's Running.
        return std::make_unique<ManualTimerFactory>();
    }
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(
        const std::function<void()>& callback, const boost::posix_time::time_duration& interval, bool startNow, bool,
        bool) override
    {
        // `startNow` just arms the timer; the callback does not run here. The two unnamed flags
        // have no effect.
        auto timer = std::make_shared<ManualTimer>(callback, interval, startNow);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timers.push_back(timer);
        return qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer>(
            std::shared_ptr<qvasyncwrapper::IRecurringTimer>(timer));
    }
    // The running timers of this interval.
    std::vector<std::shared_ptr<ManualTimer>> Running(boost::posix_time::time_duration interval)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<ManualTimer>> running;
        for (const auto& timer : m_timers)
        {
            // Compared with the current interval, so after SetInterval a timer is found under its
            // new value.
            if (timer->GetInterval() == interval && timer->IsRunning())
            {
                running.push_back(timer);
            }
        }
        return running;
    }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<ManualTimer>> m_timers;
};

}  // namespace qvossessiontest
