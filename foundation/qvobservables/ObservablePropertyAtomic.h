#pragma once

// A value guarded by a mutex with a change signal. Set notifies every
// observer with (old, new) after the lock is released, also when the value
// did not change, so observers can treat each Set as an event. Observers
// always run outside the lock and may read or set the property again.

#include <mutex>
#include <utility>

#include "foundation/qvobservables/ReadOnlyObservableProperty.h"
#include "foundation/qvstd/Signal.h"

namespace qvobservables
{

template <typename T>
class ObservablePropertyAtomic : public ReadOnlyObservableProperty<T>
{
public:
    using Observer = typename ReadOnlyObservableProperty<T>::Observer;

    explicit ObservablePropertyAtomic(T initial = T()) : m_value(std::move(initial)) {}
    ObservablePropertyAtomic(const ObservablePropertyAtomic&) = delete;
    ObservablePropertyAtomic& operator=(const ObservablePropertyAtomic&) = delete;
    ~ObservablePropertyAtomic() override = default;

    qvstd::SignalConnection Observe(Observer observer, bool callNow) override
    {
        // Keep a copy for the direct call: the connection owns the original.
        Observer direct = callNow ? observer : Observer();
        qvstd::SignalConnection connection = m_changed.Connect(std::move(observer));
        if (callNow)
        {
            T value;
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                value = m_value;
            }
            direct(value, value);
        }
        return connection;
    }

    T Get() const override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_value;
    }

    virtual void Set(const T& value)
    {
        T old;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            old = m_value;
            m_value = value;
        }
        m_changed.Emit(old, value);
    }

protected:
    void SetFromBase(const T& value) override { Set(value); }

private:
    mutable std::recursive_mutex m_mutex;
    T m_value;
    qvstd::DirectSignal<std::function<void(const T&, const T&)>> m_changed;
};

}  // namespace qvobservables
