/*
 * Notes the arguments and the outcome of each request for a sender, and passes the request on to
 * an inner factory if there is one. Both creation methods take the same path: they ask the inner
 * factory, append a record under the mutex and hand back the pointer they recorded. The accessors
 * copy the records under that same mutex, so a test can look at them while other threads still ask
 * for senders.
 */
#pragma once

// A notification factory for tests: notes which senders the command handler
// asks for, and makes them with the factory it wraps (when given), so that
// what they send still goes out over the link.

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "monitoring/qvpelmoramonitoring/ISendNotificationToSession.h"

namespace monitoringtest
{

class RecordingNotificationFactory final : public qvpelmoramonitoring::ISendNotificationToSessionFactory
{
public:
    struct MDv1Sender
    {
        std::int64_t sender;
        std::int32_t value1;
        std::int32_t value2;
        boost::uuids::uuid targetId;
        // Shares ownership with the caller, so a recorded sender lives at least as long as its
        // record. Null when there is no inner factory.
        std::shared_ptr<qvpelmoramonitoring::ISendNotificationToSession> made;
    };
    struct MDv2Sender
    {
        boost::uuids::uuid managerId;
        std::int64_t destination;
        std::uint32_t value;
        std::shared_ptr<qvpelmoramonitoring::ISendNotificationToSession> made;
    };

    explicit RecordingNotificationFactory(
        std::shared_ptr<qvpelmoramonitoring::ISendNotificationToSessionFactory> inner = nullptr)
        : m_inner(std::move(inner))
    {
    }

    std::shared_ptr<qvpelmoramonitoring::ISendNotificationToSession> CreateMDv1Sender(
        std::int64_t sender, std::int32_t value1, std::int32_t value2, const boost::uuids::uuid& targetId) override
    {
        // The inner factory is called before the lock is taken, so slow work in it doesn't hold up
        // readers. Records therefore stand in the order in which the calls finished.
        auto made = m_inner ? m_inner->CreateMDv1Sender(sender, value1, value2, targetId) : nullptr;
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_mdv1.push_back({sender, value1, value2, targetId, made});
        return made;
    }

    std::shared_ptr<qvpelmoramonitoring::ISendNotificationToSession> CreateMDv2Sender(
        const boost::uuids::uuid& managerId, std::int64_t destination, std::uint32_t value) override
    {
        auto made = m_inner ? m_inner->CreateMDv2Sender(managerId, destination, value) : nullptr;
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_mdv2.push_back({managerId, destination, value, made});
        return made;
    }

    std::vector<MDv1Sender> MDv1() const
    {
        // The lock covers the copying of the return value. A reference instead would let a later
        // push_back move the elements under the reader.
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_mdv1;
    }
    std::vector<MDv2Sender> MDv2() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_mdv2;
    }

private:
    // Const after construction, which is why the creation methods may read it without the mutex.
    const std::shared_ptr<qvpelmoramonitoring::ISendNotificationToSessionFactory> m_inner;
    mutable std::mutex m_mutex;
    std::vector<MDv1Sender> m_mdv1;
    std::vector<MDv2Sender> m_mdv2;
};

}  // namespace monitoringtest
