#pragma once

// Keys in memory under numeric ids. Ids start at 1 and are never reused
// while the process runs.
//
// Thread safety: all operations may be called from any thread; the mutex is
// held only for the insert, look-up or erase itself.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/qvencrypt/ICryptoKey.h"

namespace qvencrypt
{

class StoredDataKeyStore
{
public:
    // Raises CryptoException (code 6) if the id is already taken; the key is
    // then not stored.
    std::uint64_t AddKey(std::shared_ptr<ICryptoKey> key);
    // Empty when there is no key under the id.
    std::shared_ptr<ICryptoKey> GetKey(std::uint64_t id) const;
    void RemoveKey(std::uint64_t id);
    std::size_t GetKeyCount() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, std::shared_ptr<ICryptoKey>> m_keys;
    std::atomic<std::uint64_t> m_lastId{0};
};

}  // namespace qvencrypt
