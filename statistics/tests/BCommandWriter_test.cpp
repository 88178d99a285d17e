// The bulk writer: event and bulk commands as bytes, the send threshold and
// batches, the bounded queue, retries, the acknowledgement deadline (fired
// through the timer factory) and the login gate.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/SenderTestChannels.h"
#include "statistics/qvclientstatistics/BCommandWriter.h"
#include "statistics/qvclientstatistics/StatisticsCommands.h"
#include "statistics/tests/StatisticsTestSupport.h"

namespace
{

using qvclientstatistics::BCommandWriter;
using namespace stattest;
namespace Commands = qvclientstatistics::StatisticsCommands;

// Gives the tests a type that gtest can compare and print; an empty array becomes an empty vector
// without its data pointer being read.
std::vector<std::uint8_t> ToVector(const qvstd::ByteArray& bytes)
{
    return bytes.IsEmpty() ? std::vector<std::uint8_t>()
                           : std::vector<std::uint8_t>(bytes.Data(), bytes.Data() + bytes.size());
}

TEST(StatisticsCommandsTest, EventAndBulkBytes)
{
    // Lengths are four bytes, low byte first. The first record's 0d is 13 = 4 + 1 + 4 + 4, a
    // length and text for "E" and for "STAT"; the second's 0a is 10 = 4 + 1 + 4 + 1 for "P" and
    // "M".
    const qvstd::ByteArray header = Commands::SerializeHeader({{"P", "M"}, {"E", "STAT"}});
    // Records in key order: ("E", "STAT"), ("P", "M").
    EXPECT_EQ(ToVector(header), qvtesting::HexBytes("0d 00 00 00 01 00 00 00 45 04 00 00 00 53 54 41 54"
                                                    " 0a 00 00 00 01 00 00 00 50 01 00 00 00 4d"));
    // An empty header map leaves the parameter out altogether, which the HasParam check below
    // relies on.
    const auto event = Commands::MakeEventCommand({}, Bytes("\x08\x01"));
    EXPECT_EQ(event.GetCommandType(), 2);
    EXPECT_EQ(event.GetCommandClass(), 35);
    EXPECT_FALSE(event.HasParam(Commands::Event::Header));
    // The bulk command carries whole serialised event commands, so parsing it must give back both
    // events with their message bytes intact.
    const auto bulk = Commands::MakeBulkCommand({event.Serialize(), event.Serialize()});
    EXPECT_EQ(bulk.GetCommandType(), 1);
    const auto events = Commands::ParseBulkCommand(bulk);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(ToVector(events[1].GetParamByteArray(Commands::Event::Message)), qvtesting::HexBytes("08 01"));
    EXPECT_EQ(Commands::ParseHeader(header).at("E"), "STAT");
}

class BCommandWriterTest : public ::testing::Test
{
protected:
    // Both timer factories are manual ones, so flush ticks and deadlines happen when a test fires
    // them and no test waits for real time.
    std::shared_ptr<BCommandWriter> MakeWriter()
    {
        BCommandWriter::Timers timers;
        timers.flush = flushTimers;
        timers.deadline = deadlineTimers;
        return BCommandWriter::Factory(network, settings, timers);
    }
    void WriteEvents(BCommandWriter& writer, int count, int first = 0)
    {
        for (int i = first; i < first + count; ++i)
        {
            // The message is one byte holding the event's index modulo 128, which lets a test read
            // the order of events from a batch: event 10 is 0x0a, and event 128 is 0x00 again.
            writer.Write({{"N", "PMR"}}, Bytes(std::string(1, static_cast<char>(i & 0x7f))));
        }
    }
    // The events of the n-th send, as their message bytes.
    std::vector<std::string> SentMessages(std::size_t n) const
    {
        std::vector<std::string> messages;
        // A send that was never made throws from at() and fails the test; the two expectations
        // below check the addressing of whichever batch a test looks at.
        const auto& send = network->sends.at(n);
        EXPECT_EQ(send.deviceId, 28);
        EXPECT_EQ(send.command.GetCommandClass(), 35);
        for (const auto& event : Commands::ParseBulkCommand(send.command))
        {
            const auto bytes = event.GetParamByteArray(Commands::Event::Message);
            messages.emplace_back(reinterpret_cast<const char*>(bytes.Data()), bytes.size());
        }
        return messages;
    }
    void Answer(std::size_t n, int error)
    {
        // Plays the peer's answer by running the recorded callback; error 0 acknowledges the
        // batch, and other values are a failure of that send.
        network->sends.at(n).callback(qvrcmd::MakeErrorCode(error), qvbcommand::BCommand());
    }

    std::shared_ptr<qvtesting::RecordingSecureNetwork> network = std::make_shared<qvtesting::RecordingSecureNetwork>();
    std::shared_ptr<qvsettings::Settings> settings = MakeSettings(1);
    std::shared_ptr<ManualRecurringTimerFactory> flushTimers = std::make_shared<ManualRecurringTimerFactory>();
    std::shared_ptr<qvtesting::ManualTimerFactory> deadlineTimers = qvtesting::ManualTimerFactory::Create();
};

TEST_F(BCommandWriterTest, TheEleventhEventStartsASendAndTheQueueDrainsInBatches)
{
    const auto writer = MakeWriter();
    ASSERT_EQ(flushTimers->timers.size(), 1u);
    EXPECT_FALSE(flushTimers->timers[0]->armed);
    // Ten events arm the flush timer but stay queued; the send waits for one more.
    WriteEvents(*writer, 10);
    EXPECT_TRUE(network->sends.empty());
    EXPECT_TRUE(flushTimers->timers[0]->armed);
    // The eleventh event sends events 0 to 9 and the other twelve join it in the queue, so 13
    // remain while the batch is out. They leave as 10 and 3, giving 10 + 10 + 3 = 23.
    WriteEvents(*writer, 13, 10);  // 23 in all
    ASSERT_EQ(network->sends.size(), 1u);
    EXPECT_EQ(SentMessages(0).size(), 10u);
    EXPECT_EQ(SentMessages(0).front(), std::string(1, '\0'));
    // A successful answer starts the next batch by itself, with no flush or tick in between.
    Answer(0, 0);
    ASSERT_EQ(network->sends.size(), 2u);
    EXPECT_EQ(SentMessages(1).size(), 10u);
    Answer(1, 0);
    ASSERT_EQ(network->sends.size(), 3u);
    EXPECT_EQ(SentMessages(2).size(), 3u);
    // The last of 23 events has index 22, which is 0x16.
    EXPECT_EQ(SentMessages(2).back(), std::string(1, '\x16'));
    Answer(2, 0);
    EXPECT_EQ(network->sends.size(), 3u);
    EXPECT_FALSE(writer->IsSending());
    // The flush timer is the writer's own and started once.
    EXPECT_EQ(flushTimers->timers[0]->starts, 1);
}

TEST_F(BCommandWriterTest, ATimerTickSendsWhatIsLeft)
{
    const auto writer = MakeWriter();
    // Seven events are below the threshold, so the tick is what sends them.
    WriteEvents(*writer, 7);
    EXPECT_TRUE(network->sends.empty());
    ASSERT_TRUE(flushTimers->timers[0]->Fire());
    ASSERT_EQ(network->sends.size(), 1u);
    EXPECT_EQ(SentMessages(0).size(), 7u);
}

TEST_F(BCommandWriterTest, AFullQueueDropsTheNewEventsAndCountsThem)
{
    qvtesting::CapturingLogSink log(qvapplog::LogLevel::Error);
    // Logged out, the writer sends nothing, so the queue can be filled to its bound without a
    // batch taking events away.
    settings->SetValue(L"Is_Logged_In", qvsettings::PropertyValue(false));
    const auto writer = MakeWriter();
    // All 1001 fit with none discarded; the bound is kQueueLimit + 1, as the next test spells out.
    WriteEvents(*writer, 1001);
    EXPECT_EQ(writer->GetQueueSize(), 1001u);
    EXPECT_EQ(writer->GetDiscardedCount(), 0u);
    WriteEvents(*writer, 5, 1001);
    EXPECT_EQ(writer->GetQueueSize(), 1001u);
    EXPECT_EQ(writer->GetDiscardedCount(), 5u);
    EXPECT_TRUE(log.Contains(L"Discard event, queue too full"));
    // Logged out: neither writes nor ticks send.
    flushTimers->timers[0]->Fire();
    EXPECT_TRUE(network->sends.empty());
    EXPECT_FALSE(writer->IsSending());

    // The same writer sends after the change, so the setting is read at the time of the flush and
    // not just when the writer is made.
    settings->SetValue(L"Is_Logged_In", qvsettings::PropertyValue(true));
    writer->Flush();
    ASSERT_EQ(network->sends.size(), 1u);
    // The queued events stay; the five that came too late went.
    EXPECT_EQ(SentMessages(0).front(), std::string(1, '\x00'));
}

// The queue filled while a batch was out, and the batch fails: put back,
// it takes only the room left and the queued events stay.
TEST_F(BCommandWriterTest, AFailedBatchPutBackKeepsTheQueueWithinItsBound)
{
    namespace SN = qvsecurenetwork::SecureNetworkErrorCode;
    struct Case
    {
        const char* name;
        // Events written while the first batch of ten is out; they decide how much room is left
        // when it fails.
        int writtenMeanwhile;
        boost::system::error_code error;
        // How many of the ten returned events no longer fit.
        std::size_t discarded;
        // The first event of the next batch.
        char next;
    };
    // The queue holds 1001 at most. With 1001 written meanwhile there is no room and all ten are
    // discarded; with 995 there is room for six and four go. After a time-out the batch returns
    // behind the queue, so event 10 (0x0a) comes next. Without a link it returns in front, so
    // event 0 comes next if there was room for it.
    const Case cases[] = {
        {"time-out, queue full", 1001, qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::Timeout), 10, '\x0a'},
        {"time-out, room for six", 995, qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::Timeout), 4, '\x0a'},
        {"no link, queue full", 1001, boost::system::error_code(SN::ConnectionError, SN::GetErrorCategory()), 10,
         '\x0a'},
        {"no link, room for six", 995, boost::system::error_code(SN::ConnectionError, SN::GetErrorCategory()), 4, '\0'},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink log(qvapplog::LogLevel::Error);
        // The four cases share the fixture's network, so sends left by the previous writer are
        // removed and index 0 is this case's first send.
        network->sends.clear();
        const auto writer = MakeWriter();
        WriteEvents(*writer, 10);
        // Ten events do not start a send on their own, hence the flush.
        writer->Flush();
        ASSERT_EQ(network->sends.size(), 1u);
        WriteEvents(*writer, c.writtenMeanwhile, 10);
        EXPECT_LE(writer->GetQueueSize(), BCommandWriter::kQueueLimit + 1);
        // Taken before the failure, so the difference below counts the losses from putting the
        // batch back and not those from writing.
        const std::size_t discardedBefore = writer->GetDiscardedCount();

        network->sends.at(0).callback(c.error, qvbcommand::BCommand());
        EXPECT_EQ(writer->GetQueueSize(), BCommandWriter::kQueueLimit + 1);
        EXPECT_EQ(writer->GetDiscardedCount() - discardedBefore, c.discarded);
        EXPECT_TRUE(log.Contains(L"Discard event, queue too full")) << log.Dump();
        writer->Flush();
        ASSERT_EQ(network->sends.size(), 2u);
        EXPECT_EQ(SentMessages(1).front(), std::string(1, c.next));
        deadlineTimers->RunCancelled();
    }
}

TEST_F(BCommandWriterTest, TransportErrorsRequeueThreeTimesThenDrop)
{
    const auto writer = MakeWriter();
    WriteEvents(*writer, 3);
    // Three time-outs in a row put the batch back whole; the fourth failure, a missing route this
    // time, uses up the attempts and empties the queue.
    for (std::size_t attempt = 0; attempt < 3; ++attempt)
    {
        writer->Flush();
        ASSERT_EQ(network->sends.size(), attempt + 1);
        Answer(attempt, qvrcmd::ErrorCategory::Timeout);
        EXPECT_EQ(writer->GetQueueSize(), 3u) << attempt;
    }
    writer->Flush();
    Answer(3, qvrcmd::ErrorCategory::NoRoute);
    EXPECT_EQ(writer->GetQueueSize(), 0u);

    // A success resets the count; other errors drop at once.
    WriteEvents(*writer, 1);
    writer->Flush();
    Answer(4, 0);
    WriteEvents(*writer, 1);
    writer->Flush();
    // The first failure after a success is put back again, which shows that the earlier failures
    // no longer count.
    Answer(5, qvrcmd::ErrorCategory::Timeout);
    EXPECT_EQ(writer->GetQueueSize(), 1u);
    writer->Flush();
    // This error is not one that is retried: the event is dropped although it has failed just once
    // before.
    Answer(6, qvrcmd::ErrorCategory::UnknownError);
    EXPECT_EQ(writer->GetQueueSize(), 0u);
}

// The main daemon away: each batch finds no link, however many flushes
// pass, and keeps its place ahead of the events written meanwhile.
TEST_F(BCommandWriterTest, WithoutALinkBatchesWaitInOrderWithoutUsingAttempts)
{
    namespace SN = qvsecurenetwork::SecureNetworkErrorCode;
    const auto writer = MakeWriter();
    WriteEvents(*writer, 3);
    // Six failures, more than the three that a time-out is allowed, so a batch that used up
    // attempts here would be lost before the end.
    const int noLink[] = {SN::ConnectionError,    SN::CouldNotConnect, SN::ConnectionReset,
                          SN::ConnectionNotFound, SN::ConnectionError, SN::ConnectionError};
    std::size_t sent = 0;
    for (const int error : noLink)
    {
        writer->Flush();
        ASSERT_EQ(network->sends.size(), sent + 1);
        network->sends.at(sent++).callback(boost::system::error_code(error, SN::GetErrorCategory()),
                                           qvbcommand::BCommand());
        // sent has already been raised, so the six rounds write the bytes 11 to 16, that is 0x0b
        // to 0x10.
        WriteEvents(*writer, 1, 10 + static_cast<int>(sent));
    }
    // Three first events and one for each of the six failures: 3 + 6 = 9, which still fits into
    // one batch of ten.
    EXPECT_EQ(writer->GetQueueSize(), 3u + std::size(noLink));
    writer->Flush();
    const auto messages = SentMessages(sent);
    ASSERT_EQ(messages.size(), 9u);
    // The first three events lead although they failed six times, followed by the later ones in
    // the order they were written.
    EXPECT_EQ(messages[0], std::string(1, '\0'));
    EXPECT_EQ(messages[2], std::string(1, '\x02'));
    EXPECT_EQ(messages[3], std::string(1, '\x0b'));
    EXPECT_EQ(messages[8], std::string(1, '\x10'));
    Answer(sent, 0);
    EXPECT_EQ(writer->GetQueueSize(), 0u);
    EXPECT_FALSE(writer->IsSending());
}

TEST_F(BCommandWriterTest, ALostAcknowledgementEndsAtTheDeadline)
{
    qvtesting::CapturingLogSink log(qvapplog::LogLevel::Error);
    const auto writer = MakeWriter();
    WriteEvents(*writer, 2);
    writer->Flush();
    ASSERT_EQ(network->sends.size(), 1u);
    EXPECT_TRUE(writer->IsSending());
    // Nothing else goes while the batch waits.
    WriteEvents(*writer, 1, 2);
    // Even an explicit flush starts no second batch while the first is unanswered.
    writer->Flush();
    EXPECT_EQ(network->sends.size(), 1u);

    const auto timers = deadlineTimers->LiveTimers();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0]->LastDuration(), boost::posix_time::seconds(120));
    // Firing the deadline stands in for the missing answer and frees the writer to send again.
    ASSERT_TRUE(timers[0]->Fire());
    EXPECT_FALSE(writer->IsSending());
    EXPECT_TRUE(log.Contains(L"BCommandWriter::SendQueue(): Error:"));
    // Counted as a time-out: the batch is queued again behind the newer
    // event, and the next send goes.
    writer->Flush();
    ASSERT_EQ(network->sends.size(), 2u);
    EXPECT_EQ(SentMessages(1),
              (std::vector<std::string>{std::string(1, '\x02'), std::string(1, '\0'), std::string(1, '\x01')}));
    // The late answer of the first batch changes nothing.
    Answer(0, 0);
    // The second batch is still unanswered here; if the late answer were taken for its own, the
    // writer would stop waiting too early.
    EXPECT_TRUE(writer->IsSending());
    Answer(1, 0);
    EXPECT_FALSE(writer->IsSending());
    deadlineTimers->RunCancelled();
}

TEST_F(BCommandWriterTest, WriteBulkSendsAtOnceInTens)
{
    const auto writer = MakeWriter();
    std::vector<qvstd::ByteArrayWrapper> events;
    for (int i = 0; i < 25; ++i)
    {
        events.emplace_back(Bytes("x"));
    }
    const auto continuation = std::make_shared<qvstd::Continuation>();
    writer->WriteBulk({{"P", "M"}}, events, continuation);
    // All three sends exist before any answer, unlike queued events, where a batch waits for the
    // one before it: 25 = 10 + 10 + 5.
    ASSERT_EQ(network->sends.size(), 3u);
    EXPECT_EQ(SentMessages(2).size(), 5u);
    EXPECT_GT(continuation.use_count(), 1);
    // Removing the recorded sends destroys their callbacks, and the count falling to 1 shows that
    // nothing else still holds the continuation.
    network->sends.clear();
    EXPECT_EQ(continuation.use_count(), 1);
}

TEST_F(BCommandWriterTest, TheLastBatchGoesWhenTheWriterEnds)
{
    auto writer = MakeWriter();
    WriteEvents(*writer, 4);
    // Four events are below the threshold and neither a tick nor a flush has come, so the send
    // below is made by the writer's end.
    writer.reset();
    ASSERT_EQ(network->sends.size(), 1u);
    // The last batch is sent without a callback, so its answer cannot reach the writer that is
    // gone, and it is not retried.
    EXPECT_FALSE(network->sends[0].callback);
    EXPECT_EQ(SentMessages(0).size(), 4u);
}

}  // namespace
