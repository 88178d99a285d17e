#pragma once

// Weak function wrappers: callables that call a member function (or a
// function object) on an object only while the object lives, holding a
// strong reference for the duration of the call. When the object is gone
// the policy decides: nothing happens (weak_fn), or a default value is
// returned (weak_fn_default_value_policy).
//
//   auto cb = qvstd::weak_fn(&Session::OnData, weak_from_this());
//   auto cb = qvstd::weak_fn(&Session::OnTimer, shared_from_this(), timerId);   // bound argument first
//   auto cb = qvstd::weak_fn([](Session& s, int n) { s.Count(n); }, session);   // function object
//   auto cb = qvstd::weak_fn_with_policy(qvstd::weak_fn_default_value_policy<bool>{}, &H::Handle, h);

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qvstd
{

// Returns a default-constructed R when the object is gone.
template <typename R>
struct weak_fn_default_value_policy
{
    template <typename Result>
    Result operator()() const
    {
        return Result(R());
    }
};

namespace detail
{

// Does nothing when the object is gone; a non-void result comes back
// default-constructed so the wrapper still fits any std::function.
struct weak_fn_ignore_void_policy
{
    template <typename Result>
    Result operator()() const
    {
        if constexpr (!std::is_void_v<Result>)
        {
            return Result();
        }
    }
};

// Arguments bound when the wrapper was made, passed before the call's own.
template <typename... Bound>
struct ArgumentStorage
{
    std::tuple<Bound...> values;
};

// A member-function pointer with a weak reference to its object.
template <typename T, typename MemFn>
struct shared_ptr_mem_fn
{
    std::weak_ptr<T> object;
    MemFn function;
};

// A function object called with the object (as T&) while it lives.
template <typename T, typename Fn>
struct shared_ptr_object_fn
{
    std::weak_ptr<T> object;
    Fn function;
};

template <typename Callable, typename Policy, typename Storage>
class weak_fn_and_ptr_data;

template <typename Callable, typename Policy, typename... Bound>
class weak_fn_and_ptr_data<Callable, Policy, ArgumentStorage<Bound...>>
{
public:
    weak_fn_and_ptr_data(Callable callable, Policy policy, ArgumentStorage<Bound...> bound)
        : m_callable(std::move(callable)), m_policy(std::move(policy)), m_bound(std::move(bound))
    {
    }

    template <typename... Args>
    auto operator()(Args&&... args) const
    {
        using Result =
            decltype(Invoke(std::declval<std::add_lvalue_reference_t<ObjectType>>(), std::forward<Args>(args)...));
        if (const auto object = m_callable.object.lock())
        {
            return Invoke(*object, std::forward<Args>(args)...);
        }
        return m_policy.template operator()<Result>();
    }

    // True while the object lives.
    bool IsAlive() const noexcept { return !m_callable.object.expired(); }

private:
    using ObjectType = typename decltype(Callable::object)::element_type;

    template <typename... Args>
    decltype(auto) Invoke(ObjectType& object, Args&&... args) const
    {
        return std::apply(
            [&](const auto&... bound) -> decltype(auto) {
                return std::invoke(m_callable.function, object, bound..., std::forward<Args>(args)...);
            },
            m_bound.values);
    }

    Callable m_callable;
    Policy m_policy;
    ArgumentStorage<Bound...> m_bound;
};

template <typename T>
std::weak_ptr<T> ToWeak(const std::shared_ptr<T>& p)
{
    return p;
}
template <typename T>
std::weak_ptr<T> ToWeak(const std::weak_ptr<T>& p)
{
    return p;
}

}  // namespace detail

// `object` is a shared_ptr or weak_ptr; only a weak reference is kept.
template <typename Policy, typename F, typename Ptr, typename... Bound>
auto weak_fn_with_policy(Policy policy, F function, const Ptr& object, Bound&&... bound)
{
    auto weak = detail::ToWeak(object);
    using T = typename decltype(weak)::element_type;
    using Callable = std::conditional_t<std::is_member_function_pointer_v<F>, detail::shared_ptr_mem_fn<T, F>,
                                        detail::shared_ptr_object_fn<T, F>>;
    using Storage = detail::ArgumentStorage<std::decay_t<Bound>...>;
    return detail::weak_fn_and_ptr_data<Callable, Policy, Storage>(
        Callable{std::move(weak), std::move(function)}, std::move(policy),
        Storage{std::tuple<std::decay_t<Bound>...>(std::forward<Bound>(bound)...)});
}

template <typename F, typename Ptr, typename... Bound>
auto weak_fn(F function, const Ptr& object, Bound&&... bound)
{
    return weak_fn_with_policy(detail::weak_fn_ignore_void_policy{}, std::move(function), object,
                               std::forward<Bound>(bound)...);
}

}  // namespace qvstd
