/*
 * Holds one layer of settings in a map that a shared mutex guards: changes take it exclusively,
 * while lookups, the size estimate and the dump share it. The name, type, priority and uuid are
 * const and are read without the lock. Callbacks differ in how they run: the dump calls its filter
 * and secret-key test while holding the lock, whereas the property walk calls its visitor after
 * releasing it.
 */
#include "settings/qvsettings/SettingsDomainBase.h"

#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <type_traits>
#include <variant>

#include "foundation/qvstd/StringConversion.h"

namespace qvsettings
{

SettingsDomainBase::SettingsDomainBase(int type, std::string name, std::uint32_t priority,
                                       const boost::uuids::uuid& uuid)
    : m_type(type), m_name(std::move(name)), m_priority(priority), m_uuid(uuid)
{
}

void SettingsDomainBase::SetProperty(const std::wstring& key, const PropertyValue& value)
{
    std::unique_lock lock(m_mutex);
    m_values[key] = value;
}

// Returns a copy, so the result stays valid after the lock is gone. A missing key and a key stored
// with an empty value look the same to the caller.
PropertyValue SettingsDomainBase::GetProperty(const std::wstring& key) const
{
    std::shared_lock lock(m_mutex);
    const auto it = m_values.find(key);
    return it == m_values.end() ? PropertyValue() : it->second;
}

bool SettingsDomainBase::IsEmpty() const
{
    std::shared_lock lock(m_mutex);
    return m_values.empty();
}

namespace
{

// A map node with its key and value objects, and the allocator's share.
constexpr std::size_t kEntryBytes = 128;

// Estimates the bytes a value holds outside its own object; the object itself is covered by
// kEntryBytes.
std::size_t ValueBytes(const PropertyValue& value)
{
    return std::visit(
        [](const auto& held) -> std::size_t {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::wstring>)
            {
                // Capacity rather than length, since reserved but unused characters take memory
                // too. With a 4-byte wchar_t, a capacity of 40 counts as 160 bytes.
                return held.capacity() * sizeof(wchar_t);
            }
            else if constexpr (std::is_same_v<Held, qvstd::ByteArray>)
            {
                return held.size();
            }
            else if constexpr (std::is_same_v<Held, std::vector<std::wstring>>)
            {
                // Two levels: the array of string objects first, then the characters of each
                // string.
                std::size_t bytes = held.capacity() * sizeof(std::wstring);
                for (const std::wstring& item : held)
                {
                    bytes += item.capacity() * sizeof(wchar_t);
                }
                return bytes;
            }
            else if constexpr (std::is_same_v<Held, std::vector<qvstd::ByteArray>>)
            {
                std::size_t bytes = held.capacity() * sizeof(qvstd::ByteArray);
                for (const qvstd::ByteArray& item : held)
                {
                    bytes += item.size();
                }
                return bytes;
            }
            else if constexpr (std::is_same_v<Held, std::vector<bool>>)
            {
                // std::vector<bool> normally packs its elements as bits, so a capacity of 64
                // counts as 8 bytes.
                return held.capacity() / 8;
            }
            else if constexpr (std::is_same_v<Held, std::vector<std::int32_t>> ||
                               std::is_same_v<Held, std::vector<std::int64_t>>)
            {
                return held.capacity() * sizeof(typename Held::value_type);
            }
            else
            {
                // Numbers, flags and the empty value sit inside the variant and add nothing.
                return 0;
            }
        },
        value.AsVariant());
}

}  // namespace

std::size_t SettingsDomainBase::GetMemoryBytes() const
{
    std::shared_lock lock(m_mutex);
    std::size_t bytes = 0;
    for (const auto& [key, value] : m_values)
    {
        // For example, a key of capacity 20 with an integer value counts 128 + 20 * 4 + 0 = 208
        // bytes when wchar_t has 4 bytes.
        bytes += kEntryBytes + key.capacity() * sizeof(wchar_t) + ValueBytes(value);
    }
    return bytes;
}

void SettingsDomainBase::SetSecretKeyTest(SecretKeyTest test)
{
    // Exclusive, because ToString calls the test under the shared lock and must not see it half
    // replaced.
    std::unique_lock lock(m_mutex);
    m_secretKeyTest = std::move(test);
}

std::string SettingsDomainBase::ToString(bool withValues, const KeyFilter& filter) const
{
    std::ostringstream out;
    out << "UUID:\t\t" << qvstd::UuidToString(m_uuid, qvstd::UuidStyleDashes) << "\n";
    out << "Name:\t\t" << m_name << "\n";
    out << "Priority:\t" << m_priority << "\n";
    out << "Type:\t\t";
    switch (m_type)
    {
        case DomainTypeDefaults:
            out << "Defaults\n";
            break;
        case DomainTypePersistent:
            out << "Persistent\n";
            break;
        case DomainTypeEnforced:
            out << "Enforced\n";
            break;
        default:
            break;
    }
    if (withValues)
    {
        std::shared_lock lock(m_mutex);
        for (const auto& [key, value] : m_values)
        {
            // The filter and the secret-key test run while the shared lock is held. They must not
            // call back into this domain's locking methods, because the mutex is not recursive.
            if (filter && !filter(key))
            {
                continue;
            }
            const bool secret = m_secretKeyTest && m_secretKeyTest(key);
            out << "\t\t\t" << qvstd::WideToUtf8(key) << ": " << (secret ? kMaskedValue : ToDumpText(value)) << "\n";
        }
    }
    return out.str();
}

void SettingsDomainBase::ForEachProperty(const Visitor& visitor, bool /*lock*/) const
{
    // Always a copy under the shared lock: it is cheap, a late change cannot
    // tear the walk, and the visitor may use the domain.
    std::map<std::wstring, PropertyValue> copy;
    {
        std::shared_lock guard(m_mutex);
        copy = m_values;
    }
    // The lock's scope has ended here, so a visitor may even call SetProperty; such a change shows
    // up in the next walk, not in this one.
    for (const auto& [key, value] : copy)
    {
        visitor(key, value);
    }
}

}  // namespace qvsettings
