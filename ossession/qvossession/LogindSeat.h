/*
 * Gives callers a shared seat object for a bus path and answers questions about it from stored
 * values. Objects come from Create, which alone runs Initialize; a seat built directly has neither
 * a subscription nor values. Signals reach OnPropertiesChanged through a weak reference, so the
 * subscription does not prolong the seat's life.
 */
#pragma once

// One logind seat with its properties, kept current through
// PropertiesChanged; a change of its active session re-reads the two
// sessions concerned.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvdbus/SignalFunctor.h"
#include "foundation/qvstd/Signal.h"
#include "ossession/qvossession/LogindConnection.h"
#include "ossession/qvossession/LogindSessionInfo.h"

namespace qvossession
{

class LogindSeat : public std::enable_shared_from_this<LogindSeat>
{
public:
    static std::shared_ptr<LogindSeat> Create(const std::shared_ptr<LogindConnection>& connection,
                                              const std::string& id, const std::string& path);

    // Public only so that std::make_shared can reach it.
    LogindSeat(std::shared_ptr<LogindConnection> connection, std::string id, std::string path);
    virtual ~LogindSeat();

    virtual std::string GetId() const { return m_id; }
    virtual std::shared_ptr<LogindSessionInfo> GetActiveSession();
    virtual std::vector<std::shared_ptr<LogindSessionInfo>> GetSessions();

    std::string GetActiveSessionId() const;
    std::vector<std::string> GetSessionIds() const;
    bool CanGraphical() const;

    void OnPropertiesChanged(const qvdbus::VariantList& arguments);

private:
    bool Initialize();
    bool Refresh();
    bool UpdateProperty(const std::string& name, const qvdbus::Variant& value);
    void OnActiveSessionChanged(const std::string& oldId, const std::string& newId);

    // These three are const from construction on and are read without m_mutex.
    const std::shared_ptr<LogindConnection> m_connection;
    const std::string m_id;
    const std::string m_path;
    // Owned by the bus connection once attached.
    qvdbus::SignalFunctorBase* m_subscription = nullptr;
    qvstd::DirectSignal<void()> m_changed;
    // Guards the fields below, which the signal handler writes while other threads may read them;
    // mutable so that the const getters can lock it.
    mutable std::recursive_mutex m_mutex;
    bool m_canGraphical = false;
    bool m_canMultiSession = false;
    bool m_canTTY = false;
    bool m_idleHint = false;
    std::uint64_t m_idleSinceHint = 0;
    std::string m_activeSession;
    std::vector<std::string> m_sessions;
};

}  // namespace qvossession
