/*
 * Pins down the edition id, the capability positions and the build version of the service edition.
 * One test drives a local EditionState through sequences of writes; others use the free functions
 * of qvedition, where InitPelmoraServiceEdition has to run before the predicates or the build
 * version are read. That state is shared within the process, so the tests that need it initialise
 * it themselves instead of relying on test order. The capability tests compare a fixed list of
 * positions and probe the limits of a bare CapabilitySet.
 */
#include "foundation/qvedition/Edition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/qvapplog/OwnBuildVersion.h"
#include "foundation/qvclientbase/LocalRosterFeatures.h"
#include "foundation/qvedition/CapabilitySet.h"
#include "foundation/qvedition/EditionState.h"

namespace
{

TEST(EditionStateTest, AnIdOnceSetIsNotClearedByZero)
{
    // The writes of a row go in order to a fresh state. A 0 is dropped only once an id is set:
    // {26, 0} stays 26, while {0} is stored and {0, 26} ends at 26. An unset state also reads as
    // id 0, so only IsEditionSet tells the first row from {0}.
    const struct
    {
        const char* name;
        std::vector<int> writes;
        bool set;
        int id;
    } cases[] = {
        {"nothing written", {}, false, 0},
        {"26", {26}, true, 26},
        {"0 after 26 keeps 26", {26, 0}, true, 26},
        {"0 first is stored", {0}, true, 0},
        {"0 then 26", {0, 26}, true, 26},
        {"another id replaces", {26, 23}, true, 23},
        {"negative id", {-5}, true, -5},
    };
    for (const auto& c : cases)
    {
        qvedition::EditionState state;
        for (int id : c.writes) state.SetEditionId(id);
        EXPECT_EQ(state.IsEditionSet(), c.set) << c.name;
        EXPECT_EQ(state.GetEditionId(), c.id) << c.name;
    }
}

TEST(EditionTest, PredicatesOfTheServiceEdition)
{
    qvedition::InitPelmoraServiceEdition();
    qvedition::SetEditionId(0);  // a late 0 must not undo the start-up id
    EXPECT_TRUE(qvedition::IsEditionSet());
    EXPECT_EQ(qvedition::GetEditionId(), 26);
    EXPECT_EQ(qvedition::GetEditionShortName(), L"");

    // The CapabilityBit rows agree with the position list in the capability test below: 32 is
    // listed there, while 38, 45 and 56 are not.
    const struct
    {
        const char* name;
        bool (*predicate)();
        bool expected;
    } cases[] = {
        {"IsPelmoraServiceEdition", qvedition::IsPelmoraServiceEdition, true},
        {"IsFullEdition", qvedition::IsFullEdition, false},
        {"IsHostEdition", qvedition::IsHostEdition, false},
        {"IsHelvaneEdition", qvedition::IsHelvaneEdition, false},
        {"IsMerovanEdition", qvedition::IsMerovanEdition, false},
        {"IsEdition23", qvedition::IsEdition23, false},
        {"IsEdition25", qvedition::IsEdition25, false},
        {"IsEdition27", qvedition::IsEdition27, false},
        {"IsEdition28", qvedition::IsEdition28, false},
        {"IsEdition29", qvedition::IsEdition29, false},
        {"IsEdition33", qvedition::IsEdition33, false},
        {"IsEdition34", qvedition::IsEdition34, false},
        {"IsEdition35", qvedition::IsEdition35, false},
        {"EditionSwitchA", qvedition::EditionSwitchA, false},
        {"EditionSwitchB", qvedition::EditionSwitchB, true},
        {"EditionSwitchC", qvedition::EditionSwitchC, false},
        {"EditionSwitchD", qvedition::EditionSwitchD, false},
        {"EditionSwitchE", qvedition::EditionSwitchE, false},
        {"EditionSwitchF", qvedition::EditionSwitchF, true},
        {"EditionSwitchG", qvedition::EditionSwitchG, false},
        {"EditionSwitchH", qvedition::EditionSwitchH, false},
        {"EditionSwitchI", qvedition::EditionSwitchI, false},
        {"EditionSwitchJ", qvedition::EditionSwitchJ, false},
        {"CapabilityBit32", qvedition::CapabilityBit32, true},
        {"CapabilityBit38", qvedition::CapabilityBit38, false},
        {"CapabilityBit45", qvedition::CapabilityBit45, false},
        {"CapabilityBit56", qvedition::CapabilityBit56, false},
        {"LogLevelResetEnabled", qvedition::LogLevelResetEnabled, true},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.predicate(), c.expected) << c.name;
    }
}

TEST(CapabilitySetTest, TheServiceSetHasExactlyItsPositions)
{
    const std::vector<std::size_t> expected = {3,  4,  6,  7,  9,  11, 14, 17, 18, 21, 23, 24, 25, 30,
                                               31, 32, 34, 35, 36, 40, 42, 43, 44, 47, 53, 58, 60, 64};
    const auto first = qvclientbase::GetLocalRosterFeatures();
    std::vector<std::size_t> set;
    for (std::size_t position = 0; position < qvedition::CapabilitySet::kSize; ++position)
    {
        if (first.Test(position))
            set.push_back(position);
    }
    EXPECT_EQ(set, expected);
    EXPECT_FALSE(first.Test(0));
    EXPECT_TRUE(first.Test(64));
    EXPECT_FALSE(first.Test(65));
    EXPECT_EQ(first.Word(1), 1u);
    EXPECT_EQ(qvclientbase::GetLocalRosterFeatures(), first);
}

TEST(CapabilitySetTest, PositionsBeyondTheSetAreIgnored)
{
    qvedition::CapabilitySet set;
    // 66 is the first position out of range, since 65 is still stored below. 127 would fit into a
    // second 64-bit word, so the limit has to hold for the position and not just for the word
    // index.
    set.Set(66);
    set.Set(127);
    set.Set(static_cast<std::size_t>(-1));
    EXPECT_EQ(set, qvedition::CapabilitySet());
    EXPECT_FALSE(set.Test(66));
    EXPECT_FALSE(set.Test(1000));

    set.Set(0);
    set.Set(63);
    set.Set(65);
    // Position p is bit p % 64 of word p / 64: 0 and 63 give the two outer bits of word 0, and 65
    // gives bit 1 of word 1, hence 2. A word index past the end reads as 0.
    EXPECT_EQ(set.Word(0), 0x8000000000000001u);
    EXPECT_EQ(set.Word(1), 2u);
    EXPECT_EQ(set.Word(2), 0u);
}

TEST(OwnBuildVersionTest, NumbersRevisionAndEdition)
{
    qvedition::InitPelmoraServiceEdition();
    const qvversion::BuildVersion version = qvapplog::GetOwnBuildVersion();
    EXPECT_EQ(version.GetMajor(), 1);
    EXPECT_EQ(version.GetMinor(), 0);
    EXPECT_EQ(version.GetBuild(), 9001);
    EXPECT_EQ(version.GetSuffix(), L"");
    EXPECT_EQ(version.GetRevision(), "f6a9af27345");
    EXPECT_EQ(version.GetEdition(), L"");
    // Suffix and edition are empty, yet a space still ends the text. The revision is not part of
    // it.
    EXPECT_EQ(version.ToString(), L"1.0.9001 ");
}

}  // namespace
