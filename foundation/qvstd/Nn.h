#pragma once

// Not-null wrapper of a copyable smart pointer. Built only by a checking
// constructor; once built it never holds null (moving copies, so a moved-from
// nn still holds its pointer).

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qvstd
{

template <typename PtrType>
class nn
{
public:
    using pointer_type = PtrType;
    using element_type = typename std::pointer_traits<PtrType>::element_type;

    // Throws std::logic_error when `ptr` is null.
    explicit nn(PtrType ptr) : m_ptr(std::move(ptr))
    {
        if (!m_ptr)
        {
            throw std::logic_error("nn_checked nullable is null");
        }
    }

    template <typename Other, typename = std::enable_if_t<std::is_convertible_v<const Other&, PtrType>>>
    nn(const nn<Other>& other) : m_ptr(other.as_nullable())
    {
    }  // NOLINT: implicit like the pointer's

    nn(const nn&) = default;
    nn& operator=(const nn&) = default;
    // No real move: the source must stay not-null.
    nn(nn&& other) noexcept(std::is_nothrow_copy_constructible_v<PtrType>) : m_ptr(other.m_ptr) {}
    nn& operator=(nn&& other) noexcept(std::is_nothrow_copy_assignable_v<PtrType>)
    {
        m_ptr = other.m_ptr;
        return *this;
    }
    ~nn() = default;

    nn(std::nullptr_t) = delete;
    nn& operator=(std::nullptr_t) = delete;

    element_type* get() const noexcept { return &*m_ptr; }
    element_type& operator*() const noexcept { return *m_ptr; }
    element_type* operator->() const noexcept { return &*m_ptr; }

    const PtrType& as_nullable() const& noexcept { return m_ptr; }
    operator const PtrType&() const& noexcept { return m_ptr; }  // NOLINT: usable where the pointer is
    explicit operator bool() const noexcept { return true; }

    template <typename Other>
    bool operator==(const nn<Other>& other) const noexcept
    {
        return m_ptr == other.as_nullable();
    }
    template <typename Other>
    bool operator<(const nn<Other>& other) const noexcept
    {
        return m_ptr < other.as_nullable();
    }

private:
    PtrType m_ptr;
};

template <typename T>
using nn_shared_ptr = nn<std::shared_ptr<T>>;

// Checks a nullable pointer; throws std::logic_error "nn_checked nullable is null".
template <typename PtrType>
nn<std::decay_t<PtrType>> nn_checked(PtrType&& ptr)
{
    return nn<std::decay_t<PtrType>>(std::forward<PtrType>(ptr));
}

template <typename T, typename... Args>
nn_shared_ptr<T> nn_make_shared(Args&&... args)
{
    return nn_shared_ptr<T>(std::make_shared<T>(std::forward<Args>(args)...));
}

// Takes ownership of a raw pointer; throws std::logic_error for null.
template <typename T>
nn_shared_ptr<T> nn_shared_from_raw(T* raw)
{
    if (raw == nullptr)
    {
        throw std::logic_error("nn_shared_from_raw called with nullptr");
    }
    return nn_shared_ptr<T>(std::shared_ptr<T>(raw));
}

}  // namespace qvstd
