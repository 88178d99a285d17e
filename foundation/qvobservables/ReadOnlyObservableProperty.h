#pragma once

// A value others may read and observe but not set.

#include <functional>

#include "foundation/qvstd/SignalConnection.h"

namespace qvobservables
{

template <typename T>
class ReadOnlyObservableProperty
{
public:
    // Called with (old value, new value).
    using Observer = std::function<void(const T&, const T&)>;

    virtual ~ReadOnlyObservableProperty() = default;

    // Connects `observer` to every later Set; with `callNow` it is also
    // called once at once with (current, current).
    virtual qvstd::SignalConnection Observe(Observer observer, bool callNow) = 0;
    virtual T Get() const = 0;

    qvstd::SignalConnection Subscribe(Observer observer) { return Observe(std::move(observer), false); }

protected:
    // Writers reach the value through the concrete type.
    virtual void SetFromBase(const T& value) = 0;
};

}  // namespace qvobservables
