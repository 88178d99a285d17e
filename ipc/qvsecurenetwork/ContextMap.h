#pragma once

// The context that travels with a secure-network send: values of any type,
// each stored under a typed key (ContextKey), ordered by the key's id.
//
// Thread safety: none; a context belongs to one thread while it is built and
// is only read once handed on.

#include <cstdint>
#include <map>
#include <memory>
#include <type_traits>

#include "ipc/qvsecurenetwork/ContextKey.h"

namespace qvsecurenetwork
{

class ContextMap
{
public:
    template <typename T>
    void Set(const ContextKey<T>& key, std::type_identity_t<T> value)
    {
        m_values[key.GetId()] = std::make_shared<const T>(std::move(value));
    }

    // Null when the key holds no value.
    template <typename T>
    std::shared_ptr<const T> Get(const ContextKey<T>& key) const
    {
        const auto entry = m_values.find(key.GetId());
        if (entry == m_values.end())
        {
            return nullptr;
        }
        return std::static_pointer_cast<const T>(entry->second);
    }

    bool Contains(const ContextKeyBase& key) const { return m_values.count(key.GetId()) != 0; }
    bool IsEmpty() const { return m_values.empty(); }

private:
    std::map<std::uint64_t, std::shared_ptr<const void>> m_values;
};

}  // namespace qvsecurenetwork
