#pragma once

// The main daemon's runtime information: its process id and its IPC port,
// each kept in a file that counts only while the daemon holds a lock on it.
// The service frame creates a reader once after daemonizing, publishes it
// through a provider and releases the provider at stop.
//
// Thread safety: readers keep no state between calls and may be used from
// any thread; SetProvider and GetProvider may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>

namespace qvhelper::DaemonRuntimeInfo
{

class IReader
{
public:
    virtual ~IReader() = default;

    virtual std::string GetPidFilePath() const = 0;
    virtual std::string GetIpcFilePath() const = 0;
    // Read now; the file's default value while the daemon does not hold it.
    virtual std::uint32_t GetPid() const = 0;
    virtual std::uint32_t GetIpcValue() const = 0;
    virtual bool IsDaemonRunning() const = 0;
};

class Provider
{
public:
    explicit Provider(std::shared_ptr<IReader> primary) : m_primary(std::move(primary)) {}

    const std::shared_ptr<IReader>& GetPrimaryReader() const { return m_primary; }
    // Empty unless set; nothing in this service sets it.
    const std::shared_ptr<IReader>& GetOverrideReader() const { return m_override; }
    void SetOverrideReader(std::shared_ptr<IReader> reader) { m_override = std::move(reader); }

private:
    std::shared_ptr<IReader> m_primary;
    std::shared_ptr<IReader> m_override;
};

// Replaces the process-wide weak reference (null withdraws it).
void SetProvider(const std::shared_ptr<Provider>& provider);
// The published provider while it lives, else null.
std::shared_ptr<Provider> GetProvider();
// The readers of the published provider; throw qvstd::CException when none
// is published.
std::shared_ptr<IReader> GetPrimaryReader();
std::shared_ptr<IReader> GetOverrideReader();

}  // namespace qvhelper::DaemonRuntimeInfo
