/*
 * Pins down the session model's plain values: the mappings between kinds, states or providers and
 * their texts, what the setters report, what Reset clears, and the ids and texts built from them.
 * The tests construct sessions directly and compare whole strings, so a change of the text format
 * shows up here at once. Within a test the steps build on each other, as in the setter test, where
 * Reset works on what the earlier calls stored.
 */
#include <gtest/gtest.h>

#include "foundation/qvencrypt/Crc32.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ossession/qvossession/FBSession.h"
#include "ossession/qvossession/VTSessionInfoProvider.h"
#include "ossession/testing/TestSessions.h"

namespace qvossession
{
namespace
{

using qvossessiontest::TestXSession;

TEST(SessionModelTest, LettersAndTextsOfKindsStatesAndProviders)
{
    const struct
    {
        SysSessionType type;
        const char* letter;
    } kinds[] = {{1, "X"}, {2, "F"}, {3, "W"}, {4, "T"}, {-1, "U"}, {0, "U"}, {5, "U"}};
    for (const auto& kind : kinds)
    {
        EXPECT_EQ(SessionTypeToLetter(kind.type), kind.letter) << kind.type;
    }
    // The way back is strict: one upper-case letter counts, so "x" and "XX" give -1, the same as
    // the letter "U" that stands for every unknown kind above.
    EXPECT_EQ(SessionTypeFromLetter("X"), 1);
    EXPECT_EQ(SessionTypeFromLetter("T"), 4);
    EXPECT_EQ(SessionTypeFromLetter("U"), -1);
    EXPECT_EQ(SessionTypeFromLetter("x"), -1);
    EXPECT_EQ(SessionTypeFromLetter("XX"), -1);

    EXPECT_EQ(SessionStateToString(-1), "undef");
    EXPECT_EQ(SessionStateToString(4), "background");
    // -1 has a text of its own; the values just beyond the known ones, 5 and -2, give an empty
    // text and not "undef".
    EXPECT_EQ(SessionStateToString(5), "");
    EXPECT_EQ(SessionStateToString(-2), "");

    EXPECT_EQ(ProviderTypeToString(0), "logind");
    EXPECT_EQ(ProviderTypeToString(1), "ConsoleKit");
    EXPECT_EQ(ProviderTypeToString(2), "VT");
    EXPECT_EQ(ProviderTypeToString(-1), "None");
    EXPECT_EQ(ProviderTypeToString(3), "");
}

TEST(SessionModelTest, NewX11SessionPrintsItsDefaults)
{
    TestXSession session(kUndefinedId, 0);
    EXPECT_EQ(session.GetId(), -1);
    // Id and VT are printed unsigned, so -1 reads 4294967295. The type is printed as the character
    // code of its letter: 88 is 'X'.
    EXPECT_EQ(session.ToString(),
              "SysSession 4294967295 [type=88 vt=4294967295 tty= pseudotty=1 info=0 id= user= state=undef active=0 "
              "reliable=0]");
}

TEST(SessionModelTest, SettersReportChanges)
{
    TestXSession session(7, 0);
    // Each setter returns true when the value changed; repeating the same value gives false.
    EXPECT_TRUE(session.SetVT(3));
    EXPECT_FALSE(session.IsPseudoTty());
    EXPECT_FALSE(session.SetVT(3));
    EXPECT_TRUE(session.SetVT(kNoVT));
    EXPECT_TRUE(session.IsPseudoTty());

    // A state without a text is still stored and counts as a change; it prints as nothing after
    // "state=".
    EXPECT_TRUE(session.SetState(9));
    EXPECT_NE(session.ToString().find("state= "), std::string::npos);
    EXPECT_FALSE(session.SetState(9));
    EXPECT_TRUE(session.SetActive(true));
    EXPECT_FALSE(session.SetActive(true));
    EXPECT_TRUE(session.SetTty("/dev/tty2"));
    EXPECT_FALSE(session.SetTty("/dev/tty2"));

    // Same uid, other record: stored, but no change.
    EXPECT_TRUE(session.SetUser(qvsystem::SysUser::FromIds(0, 0)));
    EXPECT_FALSE(session.SetUser(qvsystem::SysUser::FromIds(0, 5)));
    EXPECT_EQ(session.GetUser().GetGid(), 5);

    session.SetHasInfo(true);
    session.SetReliable(true);
    session.Reset();
    EXPECT_EQ(session.GetVT(), kNoVT);
    EXPECT_TRUE(session.IsPseudoTty());
    EXPECT_EQ(session.GetTty(), "");
    EXPECT_FALSE(session.HasInfo());
    EXPECT_FALSE(session.IsReliable());
    EXPECT_FALSE(session.IsActive());
    EXPECT_EQ(session.GetState(), kSessionStateUndef);
    EXPECT_FALSE(session.GetUser().IsValid());
}

TEST(SessionModelTest, FramebufferSessionIsRootsGreeterOnTty0)
{
    const std::uint32_t id = qvencrypt::ComputeCrc32("/dev/fb0");
    FBSession session(id, "/dev/fb0");
    EXPECT_EQ(session.GetType(), kSessionTypeFramebuffer);
    EXPECT_EQ(session.GetInfoSource(), 1);
    EXPECT_EQ(session.GetUser().GetUid(), 0);
    EXPECT_EQ(session.GetUser().GetName(), "root");
    EXPECT_TRUE(session.IsReliable());
    EXPECT_TRUE(session.HasInfo());
    EXPECT_EQ(session.GetState(), kSessionStateGreeter);
    EXPECT_EQ(session.GetTty(), "/dev/tty0");
    EXPECT_EQ(session.GetKey(), "/dev/fb0");
    EXPECT_EQ(session.GetName(), L"F");
    const auto clone = session.Clone();
    // Clone hands back a base pointer, so the cast checks that the derived kind survived the copy.
    ASSERT_NE(dynamic_cast<FBSession*>(clone.get()), nullptr);
    EXPECT_EQ(clone->ToString(), session.ToString());
}

TEST(SessionModelTest, InformationIdIsTheCrcOfItsKey)
{
    VTSessionInfo info;
    EXPECT_EQ(info.GetKey(), "VTSessionInfo::activeVT");
    EXPECT_EQ(info.GetInfoId(), qvencrypt::ComputeCrc32("VTSessionInfo::activeVT"));
    EXPECT_EQ(info.ToString(), "id=VTSessionInfo::activeVT user= state=undef active=0 reliable=0 infoId=" +
                                   std::to_string(info.GetInfoId()));
    EXPECT_EQ(info.GetSeat(), "");
    EXPECT_FALSE(info.IsRemote());
}

TEST(SessionModelTest, BaseSessionHasNoBus)
{
    qvtesting::CapturingLogSink log;
    TestXSession session(1, 0);
    EXPECT_FALSE(session.IsSessionBusAvailable());
    // Asserted, not just expected, because the next line reads the first entry.
    ASSERT_EQ(log.Texts().size(), 1u);
    EXPECT_EQ(log.Texts()[0], L"SysSession::IsSessionBusAvailable: invalid type 1");
}

}  // namespace
}  // namespace qvossession
