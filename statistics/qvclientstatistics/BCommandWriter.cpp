/*
 * Events enter through Write, which wraps them and hands them to PutToQueue. SendQueue moves up to
 * kBatchSize of them into one bulk command, and HandleAnswer settles that batch when the network's
 * answer or the deadline arrives, whichever is first. m_sending is set while a batch is out and
 * cleared by HandleAnswer, which keeps queued batches from overlapping. A success starts the next
 * batch at once, while a failure leaves the next try to the timer, a new event or Flush. WriteBulk
 * bypasses the queue and sends directly.
 */
#include "statistics/qvclientstatistics/BCommandWriter.h"

#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvasyncwrapper/RecurringTimerFactory.h"
#include "foundation/qvstd/StringConversion.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"
#include "statistics/qvclientstatistics/DefaultHeader.h"
#include "statistics/qvclientstatistics/StatisticsCommands.h"

namespace qvclientstatistics
{

namespace
{

constexpr wchar_t kIsLoggedInKey[] = L"Is_Logged_In";

// Gives category, value and message in one line, for example "system:104 Connection reset by peer"
// on Linux.
std::wstring ErrorText(const boost::system::error_code& error)
{
    return qvstd::Utf8ToWide(error.category().name()) + L":" + std::to_wstring(error.value()) + L" " +
           qvstd::Utf8ToWide(error.message());
}

// Entries are dereferenced unchecked, so the batch must hold no null: PutToQueue keeps nulls out
// of the queue, and WriteBulk creates its own commands.
qvbcommand::BCommand MakeBulk(const std::vector<qvbcommand::BCommandPtr>& batch)
{
    std::vector<qvstd::ByteArray> events;
    events.reserve(batch.size());
    for (const auto& command : batch)
    {
        events.push_back(command->Serialize());
    }
    return StatisticsCommands::MakeBulkCommand(events);
}

}  // namespace

std::shared_ptr<BCommandWriter> BCommandWriter::Factory(std::shared_ptr<qvsecurenetwork::ISecureNetwork> network,
                                                        std::shared_ptr<qvsettings::ISettings> settings, Timers timers)
{
    // Has to be read before the next line moves settings away; a null settings pointer just means
    // the normal interval.
    const bool debug = settings && DefaultHeader::IsDebugSetUp(*settings);
    auto writer = std::make_shared<BCommandWriter>(std::move(network), std::move(settings));
    long interval = kFlushSeconds;
    if (debug)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"BCommandWriter::Factory - setup debug interval");
        interval = kDebugFlushSeconds;
    }
    if (!timers.flush)
    {
        timers.flush = std::make_shared<qvasyncwrapper::RecurringTimerFactory>();
    }
    if (!timers.deadline)
    {
        timers.deadline = std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(qvasyncwrapper::GetIOContext());
    }
    // The writer owns the flush timer and the timer holds this callback, so a strong capture would
    // form a cycle and the destructor would never run.
    const std::weak_ptr<BCommandWriter> weakWriter = writer;
    writer->m_flushTimer = timers.flush
                               ->CreateRecurringTimer(
                                   [weakWriter] {
                                       if (const auto self = weakWriter.lock())
                                       {
                                           self->SendQueue(false);
                                       }
                                   },
                                   boost::posix_time::seconds(interval),
                                   {qvasyncwrapper::TimerStart::kLater, qvasyncwrapper::TimerRepeat::kRepeat,
                                    qvasyncwrapper::TimerPace::kAfterCallback})
                               .as_nullable();
    writer->m_deadlineTimer = timers.deadline->CreateSharedTimer();
    return writer;
}

BCommandWriter::BCommandWriter(std::shared_ptr<qvsecurenetwork::ISecureNetwork> network,
                               std::shared_ptr<qvsettings::ISettings> settings)
    : m_network(std::move(network)), m_settings(std::move(settings))
{
}

BCommandWriter::~BCommandWriter()
{
    if (m_flushTimer)
    {
        m_flushTimer->Stop();
    }
    if (m_deadlineTimer)
    {
        m_deadlineTimer->Cancel();
    }
    // An exception leaving a destructor would end the process. The final form is needed because
    // shared_from_this throws once destruction has begun. At most one batch goes out here, and
    // none while an earlier one is unanswered, since m_sending is then still set.
    try
    {
        SendQueue(true);
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN(qvapplog::LogLevel::Error, L"last batch not sent: %1%", qvstd::Utf8ToWide(e.what()));
    }
}

void BCommandWriter::Write(const qvprotobufstatistics::Header& header, const qvstd::ByteArray& message)
{
    PutToQueue(std::make_shared<qvbcommand::BCommand>(StatisticsCommands::MakeEventCommand(header, message)));
}

void BCommandWriter::PutToQueue(const qvbcommand::BCommandPtr& command)
{
    std::size_t queued = 0;
    if (command)
    {
        std::size_t discarded = 0;
        {
            const std::lock_guard<std::mutex> lock(m_queueMutex);
            queued = m_queue.size();
            // The size is tested before the insertion, so an event that finds 1000 queued is still
            // accepted as number 1001, and the one after it is refused.
            if (queued > kQueueLimit)
            {
                // What is queued was accepted first and may already be on
                // its way; the new event is the one that does not fit.
                discarded = ++m_discarded;
            }
            else
            {
                m_queue.push_back(command);
            }
        }
        if (discarded != 0)
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"Discard event, queue too full (%1% discarded so far)", discarded);
        }
    }
    // Concurrent first callers start the timer just once. A null command is not queued but still
    // gets here and starts it.
    std::call_once(m_flushTimerStarted, [this] {
        if (m_flushTimer)
        {
            m_flushTimer->Start();
        }
    });
    // The size was taken before the insertion, so the event that finds ten others waiting triggers
    // the send, not the tenth itself. The queue mutex must be released by now, because TakeBatch
    // locks it again and it is not recursive.
    if (queued >= kSendThreshold)
    {
        SendQueue(false);
    }
}

std::optional<std::vector<qvbcommand::BCommandPtr>> BCommandWriter::TakeBatch()
{
    const std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_queue.empty())
    {
        return std::nullopt;
    }
    // Takes from the front, oldest first: 23 queued events leave as batches of 10, 10 and 3.
    const std::size_t count = std::min(m_queue.size(), kBatchSize);
    std::vector<qvbcommand::BCommandPtr> batch(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(count));
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(count));
    return batch;
}

void BCommandWriter::SendQueue(bool final)
{
    // Tested before m_sending is taken, so this return has no flag to give back. While logged out,
    // events simply stay queued up to the limit.
    if (!m_settings || !m_settings->GetBool(kIsLoggedInKey))
    {
        return;
    }
    // The exchange tests and sets in one step: of two threads arriving together one goes on, and
    // the other leaves its events for a later batch.
    if (m_sending.exchange(true))
    {
        return;
    }
    auto batch = TakeBatch();
    if (!batch)
    {
        m_sending = false;
        return;
    }
    // Must be built before the batch is moved into m_inFlight below.
    const qvbcommand::BCommand bulk = MakeBulk(*batch);
    {
        const std::lock_guard<std::mutex> lock(m_counterMutex);
        ++m_attempts;
    }

    qvsecurenetwork::ISecureNetwork::Callback callback;
    // A final send records no batch and passes an empty callback, so nothing clears m_sending
    // afterwards and later SendQueue calls return early.
    if (!final)
    {
        std::uint64_t id = 0;
        {
            // Recorded before SendCommand runs, so that even an immediate answer finds its id.
            const std::lock_guard<std::mutex> lock(m_inFlightMutex);
            id = ++m_nextBatchId;
            m_inFlight = InFlight{id, std::move(*batch)};
        }
        const std::weak_ptr<BCommandWriter> weakSelf = shared_from_this();
        callback = [weakSelf, id](const boost::system::error_code& error, const qvbcommand::BCommand&) {
            if (const auto self = weakSelf.lock())
            {
                self->HandleAnswer(id, error);
            }
        };
        // An acknowledgement that never comes must not stop the statistics
        // for good.
        if (m_deadlineTimer)
        {
            m_deadlineTimer->ExpiresFromNow(boost::posix_time::seconds(kAckDeadlineSeconds));
            m_deadlineTimer->AsyncWait([weakSelf, id](const boost::system::error_code& error) {
                const auto self = weakSelf.lock();
                // A cancelled wait completes with an error and must not count as a time-out. A
                // wait that had already expired when it was cancelled is stopped by the id check
                // in HandleAnswer.
                if (self && !error)
                {
                    self->HandleAnswer(id, qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::Timeout));
                }
            });
        }
    }
    QV_LOG(qvapplog::LogLevel::Verbose, L"Send Statistic to provider");
    m_network->SendCommand(StatisticsCommands::kDestination, bulk, std::move(callback));
}

// Called for both the answer and the deadline. The first to arrive takes the batch out of
// m_inFlight under the lock; the second finds it empty or holding a newer id.
void BCommandWriter::HandleAnswer(std::uint64_t id, const boost::system::error_code& error)
{
    std::vector<qvbcommand::BCommandPtr> batch;
    {
        const std::lock_guard<std::mutex> lock(m_inFlightMutex);
        if (!m_inFlight || m_inFlight->id != id)
        {
            // Answered after its deadline, or the deadline after its answer.
            return;
        }
        batch = std::move(m_inFlight->batch);
        m_inFlight.reset();
    }
    // The cancel has to precede the release of m_sending. Otherwise another thread could arm the
    // timer for the next batch and this call would cancel that batch's deadline.
    if (m_deadlineTimer)
    {
        m_deadlineTimer->Cancel();
    }
    // Also needed for the SendQueue call at the end, which would return at once with the flag
    // still set.
    m_sending = false;

    if (error)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"BCommandWriter::SendQueue(): Error: %1%", ErrorText(error));
        std::uint32_t attempts = 0;
        {
            const std::lock_guard<std::mutex> lock(m_counterMutex);
            attempts = m_attempts;
        }
        // A batch that found no link to the main daemon was not refused: it
        // waits, ahead of the later events, for the link to come back, and
        // the time without a link costs it no attempt.
        namespace SN = qvsecurenetwork::SecureNetworkErrorCode;
        const bool noLink = error.category() == SN::GetErrorCategory() &&
                            (error.value() == SN::CouldNotConnect || error.value() == SN::ConnectionError ||
                             error.value() == SN::ConnectionReset || error.value() == SN::ConnectionNotFound);
        if (noLink)
        {
            const std::lock_guard<std::mutex> lock(m_counterMutex);
            // Takes back the attempt SendQueue counted, for example 2 becomes 1, without wrapping
            // below zero.
            m_attempts = attempts > 0 ? attempts - 1 : 0;
        }
        const bool transient = noLink || error.value() == qvrcmd::ErrorCategory::Timeout ||
                               error.value() == qvrcmd::ErrorCategory::NoRoute;
        // The count covers the writer's sends since its last success, not the tries of one batch.
        // With time-outs in a row, counts 1, 2 and 3 put the batch back and 4 drops it; an error
        // that is not transient drops it straight away.
        if (transient && (noLink || attempts <= kRetryBound))
        {
            std::size_t discarded = 0;
            {
                // The queue may have filled while the batch was out: the
                // batch takes only the room left, as a new event would, and
                // the queued events stay.
                const std::lock_guard<std::mutex> lock(m_queueMutex);
                // With 995 events queued the room is 6, so a batch of 10 keeps its first 6 and 4
                // are counted as discarded. With 1001 queued the room is 0.
                const std::size_t room = m_queue.size() > kQueueLimit ? 0 : kQueueLimit + 1 - m_queue.size();
                if (batch.size() > room)
                {
                    m_discarded += batch.size() - room;
                    discarded = m_discarded;
                    batch.resize(room);
                }
                // At the head, a batch without a link keeps its original order; a timed-out or
                // unrouted one goes behind the events that arrived meanwhile.
                m_queue.insert(noLink ? m_queue.begin() : m_queue.end(), std::make_move_iterator(batch.begin()),
                               std::make_move_iterator(batch.end()));
            }
            if (discarded != 0)
            {
                QV_LOG_FN(qvapplog::LogLevel::Error, L"Discard event, queue too full (%1% discarded so far)",
                          discarded);
            }
        }
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(m_counterMutex);
        m_attempts = 0;
    }
    // Each success sends the next batch, so a long queue drains one acknowledgement at a time
    // without waiting for the timer.
    SendQueue(false);
}

// Uses neither the login check, the queue nor m_sending, so several of these bulks can be on their
// way together. Errors are only logged and nothing is retried. Each callback holds a reference to
// the continuation; with no messages nothing is sent and the reference is dropped on return.
void BCommandWriter::WriteBulk(const qvprotobufstatistics::Header& header,
                               const std::vector<qvstd::ByteArrayWrapper>& messages,
                               std::shared_ptr<qvstd::Continuation> continuation)
{
    QV_LOG(qvapplog::LogLevel::Verbose, L"BCommandWriter: bulk sending %1% events", messages.size());
    std::vector<qvbcommand::BCommandPtr> collected;
    const auto send = [this, &collected, &continuation] {
        m_network->SendCommand(StatisticsCommands::kDestination, MakeBulk(collected),
                               [continuation](const boost::system::error_code& error, const qvbcommand::BCommand&) {
                                   if (error)
                                   {
                                       QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"error %1%", ErrorText(error));
                                   }
                               });
        collected.clear();
    };
    for (const auto& message : messages)
    {
        collected.push_back(std::make_shared<qvbcommand::BCommand>(
            StatisticsCommands::MakeEventCommand(header, message.GetByteArray())));
        if (collected.size() == kBatchSize)
        {
            send();
        }
    }
    // Sends the remainder: 25 messages go out as 10, 10 and 5.
    if (!collected.empty())
    {
        send();
    }
}

void BCommandWriter::Flush()
{
    SendQueue(false);
}

std::size_t BCommandWriter::GetQueueSize() const
{
    const std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

std::size_t BCommandWriter::GetDiscardedCount() const
{
    // Shares the queue mutex because m_discarded changes together with the queue. Batches dropped
    // because of an error are not in this count.
    const std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_discarded;
}

}  // namespace qvclientstatistics
