#pragma once

// Wraps each statistics event in a class-35 command, queues it and sends
// the queue through the secure network in bulk commands of at most ten
// events: on the writer's flush timer and whenever ten events wait. One
// batch is in flight at a time; its acknowledgement is awaited at most
// kAckDeadline (then it counts as a time-out). Batches that timed out or
// found no route are queued again a bounded number of times; a batch that
// found no link to the main daemon waits for it at the head of the queue
// without using an attempt.
//
// Thread safety: Write, PutToQueue and Flush may be called from any thread;
// the timers and the answers run on I/O workers. The queue mutex guards the
// queue, the counter mutex the attempts, the in-flight mutex the batch on
// its way; `sending` admits one sender at a time. No lock is held while the
// secure network is called. Timers and answers hold the writer weakly.

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/qvasyncwrapper/IDeadlineTimer.h"
#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IRecurringTimer.h"
#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvsecurenetwork/ISecureNetwork.h"
#include "settings/qvsettings/ISettings.h"
#include "statistics/qvprotobufstatistics/IStatisticsWriter.h"

namespace qvclientstatistics
{

class BCommandWriter final : public qvprotobufstatistics::IStatisticsWriter,
                             public std::enable_shared_from_this<BCommandWriter>
{
public:
    // The queue holds at most kQueueLimit + 1 events; beyond that the oldest
    // go, and a failed batch put back takes only the room left.
    static constexpr std::size_t kQueueLimit = 1000;
    static constexpr std::size_t kSendThreshold = 10;
    static constexpr std::size_t kBatchSize = 10;
    static constexpr std::uint32_t kRetryBound = 3;
    static constexpr long kFlushSeconds = 20;
    static constexpr long kDebugFlushSeconds = 5;
    static constexpr long kAckDeadlineSeconds = 120;

    struct Timers
    {
        std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> flush;
        std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> deadline;
    };

    // The flush timer is created but not started. Empty timer factories
    // mean the process-wide I/O service's.
    static std::shared_ptr<BCommandWriter> Factory(std::shared_ptr<qvsecurenetwork::ISecureNetwork> network,
                                                   std::shared_ptr<qvsettings::ISettings> settings, Timers timers = {});

    BCommandWriter(std::shared_ptr<qvsecurenetwork::ISecureNetwork> network,
                   std::shared_ptr<qvsettings::ISettings> settings);
    // Stops the flush timer and sends one last batch without waiting.
    ~BCommandWriter() override;
    BCommandWriter(const BCommandWriter&) = delete;
    BCommandWriter& operator=(const BCommandWriter&) = delete;

    void Write(const qvprotobufstatistics::Header& header, const qvstd::ByteArray& message) override;
    void WriteBulk(const qvprotobufstatistics::Header& header, const std::vector<qvstd::ByteArrayWrapper>& messages,
                   std::shared_ptr<qvstd::Continuation> continuation) override;
    void Flush() override;

    void PutToQueue(const qvbcommand::BCommandPtr& command);
    // Sends one batch; `final` sends it without awaiting an answer.
    void SendQueue(bool final);

    std::size_t GetQueueSize() const;
    std::size_t GetDiscardedCount() const;
    bool IsSending() const { return m_sending.load(); }

private:
    struct InFlight
    {
        std::uint64_t id = 0;
        std::vector<qvbcommand::BCommandPtr> batch;
    };

    void HandleAnswer(std::uint64_t id, const boost::system::error_code& error);
    std::optional<std::vector<qvbcommand::BCommandPtr>> TakeBatch();

    const std::shared_ptr<qvsecurenetwork::ISecureNetwork> m_network;
    const std::shared_ptr<qvsettings::ISettings> m_settings;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> m_flushTimer;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> m_deadlineTimer;
    std::once_flag m_flushTimerStarted;

    mutable std::mutex m_queueMutex;
    std::deque<qvbcommand::BCommandPtr> m_queue;
    std::size_t m_discarded = 0;

    std::atomic<bool> m_sending{false};

    std::mutex m_counterMutex;
    std::uint32_t m_attempts = 0;

    std::mutex m_inFlightMutex;
    std::optional<InFlight> m_inFlight;
    std::uint64_t m_nextBatchId = 0;
};

}  // namespace qvclientstatistics
