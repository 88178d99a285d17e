/*
 * Maps ids to shared keys, with one mutex around the map. AddKey hands out the id under which
 * GetKey and RemoveKey later find the key; lookups return shared pointers, so a key in use
 * outlives its removal.
 */
#include "foundation/qvencrypt/StoredDataKeyStore.h"

#include "foundation/qvencrypt/CryptoException.h"

namespace qvencrypt
{

std::uint64_t StoredDataKeyStore::AddKey(std::shared_ptr<ICryptoKey> key)
{
    const std::uint64_t id = ++m_lastId;
    bool inserted = false;
    {
        std::lock_guard lock(m_mutex);
        // emplace leaves an existing entry untouched and reports false, so a repeated id raises an
        // error instead of replacing a key.
        inserted = m_keys.emplace(id, std::move(key)).second;
    }
    if (!inserted)
    {
        throw CryptoException("StoredDataKeyStore: Reuse of Key ID", CryptoException::kCipherError);
    }
    return id;
}

std::shared_ptr<ICryptoKey> StoredDataKeyStore::GetKey(std::uint64_t id) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_keys.find(id);
    return found != m_keys.end() ? found->second : nullptr;
}

void StoredDataKeyStore::RemoveKey(std::uint64_t id)
{
    std::shared_ptr<ICryptoKey> removed;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_keys.find(id);
        if (found == m_keys.end())
        {
            return;
        }
        // Moved out so that erase destroys only an empty pointer while the mutex is held.
        removed = std::move(found->second);
        m_keys.erase(found);
    }
    // The key may die here, wiping its material, outside the lock.
}

std::size_t StoredDataKeyStore::GetKeyCount() const
{
    std::lock_guard lock(m_mutex);
    return m_keys.size();
}

}  // namespace qvencrypt
