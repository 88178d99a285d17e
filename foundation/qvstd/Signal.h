#pragma once

// Thread-safe signals. Observers connect a function and get a
// SignalConnection; the signal holds each slot only weakly, so the slot lives
// exactly as long as its connection (see SignalConnection.h).
//
// An emission copies the slot list under the list's mutex and calls the
// slots of that snapshot without holding any lock, in list order, on the
// emitting thread. A slot may therefore connect, disconnect, emit or even
// destroy the signal while it runs. A slot connected during an emission is
// not called by it; a slot disconnected during an emission is not called
// once the emission reaches it. Emissions from several threads may overlap.

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "foundation/qvstd/SignalConnection.h"
#include "foundation/qvstd/SlotList.h"

namespace qvstd
{

enum class SignalFeatures : int
{
    None = 0,  // plain behaviour
};

namespace detail
{

// Arguments are passed to NotifySlots by reference so that one emission does
// not copy them once per slot.
template <typename T>
using SignalParam = std::conditional_t<std::is_reference_v<T>, T, const T&>;

}  // namespace detail

template <SignalFeatures Features, typename Signature>
class Signal;

template <SignalFeatures Features, typename... Args>
class Signal<Features, void(Args...)>
{
    static_assert((!std::is_rvalue_reference_v<Args> && ...),
                  "a signal hands the same arguments to several slots; rvalue references cannot be shared");

public:
    using Function = std::function<void(Args...)>;
    using SlotSnapshot = detail::SlotSnapshot;

    class SignalSlot : public detail::SlotBase
    {
    public:
        explicit SignalSlot(Function f) : function(std::move(f)) {}
        Function function;
    };

    Signal() = default;
    // Takes over the other's slots.
    Signal(Signal&& other) : m_slots(std::move(other.m_slots)) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    Signal& operator=(Signal&&) = delete;

    virtual ~Signal() { m_slots.DisconnectAll(); }

    // Priority 0 (the usual) calls slots in connection order; lower non-zero
    // priorities are called first, all of them before priority-0 slots.
    SignalConnection Connect(Function function, std::uint16_t priority = 0)
    {
        auto slot = std::make_shared<SignalSlot>(std::move(function));
        m_slots.Insert(slot, priority);
        return SignalConnection(std::move(slot));
    }

    void Emit(detail::SignalParam<Args>... args)
    {
        const SlotSnapshot snapshot = m_slots.GetSlotsForEmit();
        if (!snapshot.slots.empty())
        {
            NotifySlots(snapshot, args...);
        }
    }

    void operator()(detail::SignalParam<Args>... args) { Emit(args...); }

    // Calls only the connection's slot, and only when no emission has reached
    // it yet: the way to hand a new observer the current value without a
    // duplicate.
    void EmitTo(const SignalConnection& connection, detail::SignalParam<Args>... args)
    {
        const SlotSnapshot snapshot = m_slots.GetSlotsForEmitTo(connection);
        if (!snapshot.slots.empty())
        {
            NotifySlots(snapshot, args...);
        }
    }

    bool IsEmpty() { return m_slots.IsEmpty(); }
    // Number of live slots.
    std::size_t SlotCount() { return m_slots.Size(); }
    void DisconnectAll() { m_slots.DisconnectAll(); }

protected:
    // Touches nothing but the snapshot, so it stays sound when a slot
    // destroys the signal mid-emission.
    virtual void NotifySlots(const SlotSnapshot& snapshot, detail::SignalParam<Args>... args)
    {
        for (const auto& weak : snapshot.slots)
        {
            const std::shared_ptr<detail::SlotBase> base = weak.lock();
            if (!base || !base->connected.load())
            {
                snapshot.changed->store(true);
                continue;
            }
            if (snapshot.hasTarget && base != snapshot.target)
            {
                continue;
            }
            bool expected = false;
            const bool first = base->called.compare_exchange_strong(expected, true);
            if (!first && snapshot.hasTarget)
            {
                continue;
            }
            static_cast<SignalSlot&>(*base).function(args...);
        }
    }

private:
    detail::SlotList m_slots;
};

// The signal owners create: slots run directly on the emitting thread.
// Accepts a signature or a std::function of it.
template <typename Signature>
class DirectSignal : public Signal<SignalFeatures::None, Signature>
{
public:
    using Signal<SignalFeatures::None, Signature>::Signal;
    DirectSignal() = default;
};

template <typename Signature>
class DirectSignal<std::function<Signature>> : public Signal<SignalFeatures::None, Signature>
{
public:
    using Signal<SignalFeatures::None, Signature>::Signal;
    DirectSignal() = default;
};

}  // namespace qvstd
