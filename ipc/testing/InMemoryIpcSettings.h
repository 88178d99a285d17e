/*
 * Serves both the reading and the declaring side of the IPC settings from maps in memory. A getter
 * goes through Find, which counts the read and prefers a value set by the test to a declared
 * default; the getter then narrows the returned copy to its own type. Declarations are also kept
 * as a list, so a test can check what the code under test declared.
 */
#pragma once

// Settings for IPC tests: values kept in memory, declarations recorded.
// Header-only, so tests of every subsystem can use it without another
// library.
//
// Thread-safe: every operation takes the object's mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "ipc/qvinterprocessbase/IIpcPropertyDeclarer.h"
#include "ipc/qvinterprocessbase/IIpcSettingsReader.h"

namespace qvtesting
{

class InMemoryIpcSettings final : public qvinterprocessbase::IIpcSettingsReader,
                                  public qvinterprocessbase::IIpcPropertyDeclarer
{
public:
    struct Declaration
    {
        std::wstring key;
        qvinterprocessbase::IpcPropertyValue defaultValue;
        std::uint64_t flags = 0;
    };

    void Set(const std::wstring& key, qvinterprocessbase::IpcPropertyValue value)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_values[key] = std::move(value);
    }

    bool GetBool(const std::wstring& key) override
    {
        const auto value = Find(key);
        const bool* b = std::get_if<bool>(&value);
        return b != nullptr && *b;
    }
    std::int32_t GetInt(const std::wstring& key) override
    {
        const auto value = Find(key);
        // Only an exact type match counts: a key that holds true reads as 0 here, just like an
        // unknown key.
        const std::int32_t* i = std::get_if<std::int32_t>(&value);
        return i != nullptr ? *i : 0;
    }
    qvstd::ByteArray GetByteArray(const std::wstring& key) override
    {
        const auto value = Find(key);
        const qvstd::ByteArray* bytes = std::get_if<qvstd::ByteArray>(&value);
        return bytes != nullptr ? *bytes : qvstd::ByteArray();
    }

    void DeclareProperty(const std::wstring& key, const qvinterprocessbase::IpcPropertyValue& defaultValue,
                         std::uint64_t flags) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // The list keeps repeated declarations of a key, while the map of defaults keeps just the
        // last one. A value from Set stays in force either way.
        m_declarations.push_back({key, defaultValue, flags});
        m_defaults[key] = defaultValue;
    }

    std::vector<Declaration> Declarations() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_declarations;
    }

    // How often a key was read.
    std::size_t ReadCount(const std::wstring& key) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_reads.find(key);
        return it == m_reads.end() ? 0 : it->second;
    }

private:
    // Returns a copy, so the getters can inspect it after the mutex is released. With 5 declared
    // as the default and 7 set, GetInt gives 7, whichever came first.
    qvinterprocessbase::IpcPropertyValue Find(const std::wstring& key)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before the lookup, so reads of unknown keys show up in ReadCount as well.
        ++m_reads[key];
        if (const auto it = m_values.find(key); it != m_values.end())
        {
            return it->second;
        }
        if (const auto it = m_defaults.find(key); it != m_defaults.end())
        {
            return it->second;
        }
        return {};
    }

    mutable std::mutex m_mutex;
    std::map<std::wstring, qvinterprocessbase::IpcPropertyValue> m_values;
    std::map<std::wstring, qvinterprocessbase::IpcPropertyValue> m_defaults;
    std::vector<Declaration> m_declarations;
    std::map<std::wstring, std::size_t> m_reads;
};

}  // namespace qvtesting
