// Event names and their registry: numbers are handed out without gaps, stay
// with their names, and incomplete names share 0.

#include <gtest/gtest.h>

#include <string>

#include "statistics/qvpelmoraservicebase/PelmoraStatisticsEvent.h"
#include "statistics/qvprotobufstatistics/StatisticsEvent.h"
#include "statistics/tests/StatisticsTestSupport.h"

namespace
{

using qvprotobufstatistics::StatisticsEvent;
using qvprotobufstatistics::StatisticsEventBurnedException;
using qvprotobufstatistics::StatisticsEventRegistry;

TEST(StatisticsEventTest, TheServiceNamesAreRegisteredTogetherAndInOrder)
{
    // Other tests of this binary may have named events before; in the
    // service these nine come first and take 1 to 9.
    const auto& events = qvpelmoraservicebase::GetPelmoraStatisticsEvents();
    const std::size_t first = events.crashData.GetSequenceNumber();
    // Number 0 belongs to incomplete names, so a complete name starts at 1 at the lowest.
    EXPECT_GE(first, 1u);
    // Offsets are taken from the first name, so the check holds whatever was registered earlier.
    // If crashData has number 1, this one must be 5 and the ninth name, checked next, 9.
    EXPECT_EQ(events.monitoringStart.GetSequenceNumber(), first + 4);
    EXPECT_EQ(events.monitoringRemoteManagementStart.GetSequenceNumber(), first + 8);
    // Asking for the names again must not hand out new numbers.
    EXPECT_EQ(qvpelmoraservicebase::GetPelmoraStatisticsEvents().monitoringStart.GetSequenceNumber(), first + 4);
    EXPECT_EQ(events.monitoringStart.GetParts(),
              (StatisticsEvent::Parts{{"N", "PMR"}, {"L", "MON"}, {"G", "STRT"}, {"E", "STAT"}}));
}

TEST(StatisticsEventTest, NumbersAreStableAndWithoutGaps)
{
    // Since the reserved entry takes up number 0, the count is also the next number to be handed
    // out. The checks against before below rely on that.
    EXPECT_GE(StatisticsEventRegistry::Instance().GetCount(), 1u);  // the reserved entry
    auto& registry = StatisticsEventRegistry::Instance();
    const std::size_t before = registry.GetCount();
    const StatisticsEvent first("T1", "A", "B", "C");
    EXPECT_EQ(first.GetSequenceNumber(), before);
    const StatisticsEvent again("T1", "A", "B", "C");
    EXPECT_EQ(again.GetSequenceNumber(), before);
    const StatisticsEvent second("T1", "A", "B", "D");
    EXPECT_EQ(second.GetSequenceNumber(), before + 1);

    // The separator is part of the key: moved part boundaries differ.
    const StatisticsEvent ab("T1AB", "X", "Y", "Z");
    // Joined without a separator, this name and the previous one would both read T1ABXYZ and share
    // one number.
    const StatisticsEvent a("T1A", "BX", "Y", "Z");
    EXPECT_NE(ab.GetSequenceNumber(), a.GetSequenceNumber());

    const StatisticsEvent copy = second;
    EXPECT_EQ(copy.GetSequenceNumber(), second.GetSequenceNumber());
    // Four new names: first takes before, second before + 1, ab before + 2 and a before + 3. The
    // repeated name and the copy add nothing.
    EXPECT_EQ(registry.GetCount(), before + 4);
}

TEST(StatisticsEventTest, IncompleteNamesAreNumberZeroAndNotRegistered)
{
    auto& registry = StatisticsEventRegistry::Instance();
    const std::size_t before = registry.GetCount();
    // Each of the first four rows leaves a different part empty and the last leaves out all of
    // them, so a check that skipped one part would show up here.
    for (const auto& parts : std::vector<std::vector<std::string>>{
             {"", "L", "G", "E"}, {"N", "", "G", "E"}, {"N", "L", "", "E"}, {"N", "L", "G", ""}, {"", "", "", ""}})
    {
        const StatisticsEvent event(parts[0], parts[1], parts[2], parts[3]);
        EXPECT_EQ(event.GetSequenceNumber(), 0u);
        // The event still carries all four parts, empty ones included, although it has no number
        // of its own.
        EXPECT_EQ(event.GetParts().size(), 4u);
    }
    EXPECT_EQ(registry.GetCount(), before);
}

TEST(StatisticsEventTest, ANameAskedForWithTheOtherFlagIsBurned)
{
    auto& registry = StatisticsEventRegistry::Instance();
    const StatisticsEvent event("ALL", "CRASH", "X", "DATA");
    const std::size_t count = registry.GetCount();
    const std::string key = StatisticsEventRegistry::MakeKey("ALL", "CRASH", "X", "DATA");
    // The literal is split because a hex escape takes in every hex digit that follows: the C of
    // CRASH and the DA of DATA would become part of \x1f. X is no hex digit, so it can follow
    // directly.
    EXPECT_EQ(key, std::string("ALL\x1f"
                               "CRASH\x1fX\x1f"
                               "DATA"));
    try
    {
        // The constructor above registered this key with the flag true, as the last Register call
        // in this block confirms by getting the same number back. Asking with false therefore
        // conflicts.
        registry.Register(key, false);
        FAIL() << "no exception";
    }
    catch (const StatisticsEventBurnedException& e)
    {
        // The message shows the key with its unprintable separators turned into dashes.
        EXPECT_STREQ(e.what(), "ALL-CRASH-X-DATA");
    }
    // The refused call leaves the registry as it was: no entry is added, and the name keeps its
    // number for callers that pass the original flag.
    EXPECT_EQ(registry.GetCount(), count);
    EXPECT_EQ(registry.Register(key, true), event.GetSequenceNumber());

    // Decoding a configuration list falls back to the incomplete name.
    const std::string burned = StatisticsEventRegistry::MakeKey("T2", "B", "U", "RN");
    // Registering with false first makes the decoder, which asks with the other flag, run into the
    // conflict. It must yield number 0 instead of letting the exception out.
    registry.Register(burned, false);
    const StatisticsEvent decoded =
        StatisticsEvent::FromByteArray(stattest::Bytes(stattest::EventName("T2", "B", "U", "RN")));
    EXPECT_EQ(decoded.GetSequenceNumber(), 0u);
}

TEST(StatisticsEventTest, NamesDecodeFromRecordLists)
{
    const StatisticsEvent named("T3", "L", "G", "E");
    const StatisticsEvent decoded =
        StatisticsEvent::FromByteArray(stattest::Bytes(stattest::EventName("T3", "L", "G", "E")));
    EXPECT_EQ(decoded.GetSequenceNumber(), named.GetSequenceNumber());
    // Three records: the incomplete name.
    EXPECT_EQ(
        StatisticsEvent::FromByteArray(stattest::Bytes(stattest::RecordList({"T3", "L", "G"}))).GetSequenceNumber(),
        0u);
    // The length says 2 but only one byte follows. Unlike the three-record list, which is well
    // formed but incomplete, a broken list throws.
    EXPECT_THROW(StatisticsEvent::FromByteArray(stattest::Bytes(std::string("\x02\x00\x00\x00\x41", 5))),
                 qvstd::CException);
}

TEST(StatisticsEventTest, ProductEventsAcceptOnlyKnownSubLibraries)
{
    try
    {
        qvpelmoraservicebase::PelmoraStatisticsEvent("XYZ", "G", "E");
        FAIL() << "no exception";
    }
    catch (const qvstd::CException& e)
    {
        EXPECT_STREQ(e.what(), "Unexpected library XYZ");
    }
}

}  // namespace
