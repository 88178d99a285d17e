// Settings and policy commands of the main daemon, from hand-written wire
// bytes to the keys of the service's settings object and the answers that
// go back; malformed containers, wrong kinds and keys that are not
// remoteable change nothing and throw nothing.

#include <gtest/gtest.h>

#include <boost/uuid/nil_generator.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/testing/RecordingInterProcess.h"
#include "settings/qvhelper/SettingsIPCReception.h"
#include "settings/qvpelmoramonitoring/MonitoringSettings.h"
#include "settings/qvremotesettings/IpcRemoteSettingsHandler.h"
#include "settings/qvremotesettings/SetPropertyCommand.h"
#include "settings/qvsettings/PropertyHandler.h"
#include "settings/qvsettings/SettingsConverterBase.h"
#include "settings/tests/SettingsTestSupport.h"
#include "tests/support/StandinSettingsDelivery.h"

namespace
{

using qvbcommand::BCommand;
using qvsettings::PropertyValue;

qvstandin::Bytes FromHex(std::string hex)
{
    qvstandin::Bytes out;
    std::string digits;
    for (char c : hex)
    {
        if (std::isxdigit(static_cast<unsigned char>(c)))
        {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string Hex(const qvstd::ByteArray& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.Size(); ++i)
    {
        out += digits[bytes.Data()[i] >> 4];
        out += digits[bytes.Data()[i] & 15];
    }
    return out;
}

// Policy U = 01..10, priority 5, name "P", one entry "UseUDP" = false
// (bool flags), enforced.
const char* const kPolicyHex =
    "00 04"
    "01 10000000 0102030405060708090a0b0c0d0e0f10"
    "02 04000000 05000000"
    "03 01000000 50"
    "04 32000000 2e000000"
    "  00 04"
    "  01 0e000000 5500730065005500440050000000"
    "  02 01000000 00"
    "  03 08000000 0000000010000000"
    "  04 01000000 01";

const qvstandin::Uuid kPolicyId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class SettingsReceptionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ::mkdir((m_dir / "config").c_str(), 0755);
        m_settings = qvpelmoramonitoring::CreateMonitoringSettings(L"1.0.0", false, m_dir.Path());
        const std::shared_ptr<qvsettings::Settings> base = m_settings->as_nullable();
        m_handler = qvhelper::CreateSettingsReception(qvstd::nn_shared_ptr<qvsettings::Settings>(base), m_ipc);
    }

    bool Deliver(const BCommand& command)
    {
        auto handler = std::dynamic_pointer_cast<qvremotesettings::IpcRemoteSettingsHandler>(m_handler);
        return handler->HandleIpcCommand(std::make_shared<BCommand>(command));
    }

    // The answers, without the number the IPC client gave them.
    std::vector<std::string> Answers()
    {
        std::vector<std::string> answers;
        for (auto sent : m_ipc->SentCommands())
        {
            EXPECT_EQ(sent.destinationMask, 1u);
            EXPECT_FALSE(sent.callback);
            sent.command.RemoveParam(255);
            answers.push_back(Hex(sent.command.Serialize()));
        }
        return answers;
    }

    qvsettingstest::TempDir m_dir;
    std::shared_ptr<qvtesting::RecordingInterProcess> m_ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    std::optional<qvstd::nn_shared_ptr<qvpelmoramonitoring::MonitoringSettings>> m_settings;
    std::shared_ptr<qvremotesettings::IIpcRemoteSettingsHandler> m_handler;
};

TEST_F(SettingsReceptionTest, StandinContainerMatchesTheHandWrittenBytes)
{
    qvstandin::SettingsContainer container;
    container.id = kPolicyId;
    container.priority = 5;
    container.name = "P";
    container.entries.push_back({u"UseUDP", qvstandin::BoolBytes(false), qvstandin::kFlagBool, true});
    EXPECT_EQ(qvstandin::SerializeContainer(container), FromHex(kPolicyHex));
}

TEST_F(SettingsReceptionTest, RegistersForTheFourTypesOfClassOne)
{
    const auto registrations = m_ipc->Registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].commandClass, 1);
    EXPECT_EQ(registrations[0].types, (std::set<std::uint8_t>{82, 83, 84, 96}));
}

TEST_F(SettingsReceptionTest, AddUpdateRemovePolicyWithAnswers)
{
    auto& settings = **m_settings;
    qvtesting::CapturingLogSink sink;
    ASSERT_TRUE(Deliver(qvstandin::MakeSettingsCommand(82, FromHex(kPolicyHex))));
    EXPECT_FALSE(settings.GetBool(L"useUDP"));
    EXPECT_TRUE(settings.IsEnforced(L"useUDP"));
    EXPECT_EQ(settings.GetAppliedDomainName(), "P");
    EXPECT_TRUE(Answers().empty());
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Info,
                              L"SettingsIPCReception receive a ADD policy command : MachineSettings"));

    // Update of U: the entry is now a default, not enforced.
    qvstandin::SettingsContainer update;
    update.id = kPolicyId;
    update.priority = 5;
    update.name = "P";
    update.entries.push_back({u"UseUDP", qvstandin::BoolBytes(false), qvstandin::kFlagBool, false});
    ASSERT_TRUE(Deliver(qvstandin::MakeSettingsCommand(83, qvstandin::SerializeContainer(update))));
    EXPECT_FALSE(settings.GetBool(L"useUDP"));
    EXPECT_FALSE(settings.IsEnforced(L"useUDP"));

    ASSERT_TRUE(Deliver(qvstandin::MakeSettingsCommand(84, qvstandin::Bytes(kPolicyId.begin(), kPolicyId.end()))));
    EXPECT_TRUE(settings.GetBool(L"useUDP"));
    EXPECT_EQ(Answers(), (std::vector<std::string>{"61020101000000"
                                                   "53"
                                                   "fe0100000001",
                                                   "61030101000000"
                                                   "54"
                                                   "0210000000"
                                                   "0102030405060708090a0b0c0d0e0f10"
                                                   "fe0100000001"}));
}

TEST_F(SettingsReceptionTest, MalformedAndRefusedEntriesChangeNothing)
{
    auto& settings = **m_settings;
    qvtesting::CapturingLogSink sink;
    // Not a command at all: refused, and the answers say so (refusal 4, the
    // id unreadable), for the addition as for the update.
    ASSERT_TRUE(Deliver(qvstandin::MakeSettingsCommand(83, FromHex("00 05 01"))));
    ASSERT_TRUE(Deliver(qvstandin::MakeSettingsCommand(82, {})));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, L"SettingsIPCContainerDeserialize bcmd.Deserialize()"));
    EXPECT_FALSE(settings.HasEnforcedDomains());
    EXPECT_TRUE(settings.GetBool(L"useUDP"));

    qvstandin::SettingsContainer container;
    container.id = kPolicyId;
    container.name = "Q";
    const struct
    {
        std::u16string key;
        qvstandin::Bytes value;
        std::uint64_t flags;
    } entries[] = {
        {u"ClientID", qvstandin::Int32Bytes(9), qvstandin::kFlagInt32},           // not remoteable
        {u"Undeclared", qvstandin::Int32Bytes(9), qvstandin::kFlagInt32},         // flags 0
        {u"UseUDP", qvstandin::Int32Bytes(0), qvstandin::kFlagInt32},             // wrong kind
        {u"PasswordStrength", qvstandin::BoolBytes(true), qvstandin::kFlagBool},  // converter throws
        {u"Checks", qvstandin::Utf16Bytes(u"[]"), qvstandin::kFlagString},        // applied
        {u"EnableLogging", qvstandin::BoolBytes(false), qvstandin::kFlagBool},    // applied
        {u"Bad", qvstandin::Bytes{1, 2, 3}, (1ull << 38)},                        // vector of nothing
    };
    for (const auto& e : entries)
    {
        container.entries.push_back({e.key, e.value, e.flags, true});
    }
    std::size_t observed = 0;
    const auto connection = settings.RegisterSimpleObserverForProperty(
        L"MonitoringCheckList", [&] { ++observed; }, qvsettings::TriggerOnChange);
    ASSERT_TRUE(Deliver(qvstandin::MakeSettingsCommand(82, qvstandin::SerializeContainer(container))));
    EXPECT_EQ(settings.GetInt(L"ClientID"), 0);
    EXPECT_TRUE(settings.GetBool(L"useUDP"));
    EXPECT_EQ(settings.GetInt(L"Security_PasswordStrength"), 4);
    EXPECT_FALSE(settings.GetBool(L"Logging"));
    EXPECT_EQ(settings.GetString(L"MonitoringCheckList"),
              L"{\"Checks\":[],\"PolicyVersionID\":\"00000000-0000-0000-0000-000000000000\"}");
    EXPECT_EQ(observed, 1u);
    // Received names no converter knows give nothing to apply.
    EXPECT_FALSE(sink.Contains(L"'ClientID'"));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, L"'useUDP'"));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, L"'PasswordStrength'"));

    // A remove with 15 bytes changes nothing and answers the nil uuid.
    ASSERT_TRUE(Deliver(qvstandin::MakeSettingsCommand(84, qvstandin::Bytes(15, 1))));
    EXPECT_FALSE(settings.GetBool(L"Logging"));
    EXPECT_TRUE(sink.Contains(L"SettingsIPCReception receive a REMOVE policy command : MachineSettings"));
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), 3u);
    const std::string nil(32, '0');
    EXPECT_EQ(answers[0],
              "6104010100000053"
              "0210000000" +
                  nil +
                  "030400000004000000"
                  "fe0100000001");
    EXPECT_EQ(answers[1],
              "6104010100000052"
              "0210000000" +
                  nil +
                  "030400000004000000"
                  "fe0100000001");
    EXPECT_EQ(answers[2], "6103010100000054021000000000000000000000000000000000000000fe0100000001");
    // Another type of class 1 is not the reception's.
    EXPECT_FALSE(Deliver(BCommand(97, 1, nullptr)));
}

// A policy container of id `id` (in its last four bytes) and priority `id`
// whose "Checks" entry is `checks`: the newer the policy, the higher its
// priority, so the one applied last wins.
BCommand MakePolicy(std::uint8_t type, std::uint32_t id, const std::string& checks)
{
    qvstandin::SettingsContainer container;
    container.id = qvstandin::Uuid{};
    for (std::size_t i = 0; i < 4; ++i)
    {
        (*container.id)[12 + i] = static_cast<std::uint8_t>(id >> (8 * i));
    }
    container.priority = id;
    container.name = "P" + std::to_string(id);
    container.entries.push_back(
        {u"Checks", qvstandin::Utf16Bytes(std::u16string(checks.begin(), checks.end())), qvstandin::kFlagString, true});
    return qvstandin::MakeSettingsCommand(type, qvstandin::SerializeContainer(container));
}

qvstandin::Uuid PolicyUuid(std::uint32_t id)
{
    qvstandin::Uuid uuid{};
    for (std::size_t i = 0; i < 4; ++i)
    {
        uuid[12 + i] = static_cast<std::uint8_t>(id >> (8 * i));
    }
    return uuid;
}

// Policies of one priority: the one assigned last is in force, whatever
// was held before and never removed; a removal brings back the newest one
// left, and a held policy assigned again is in force again.
TEST_F(SettingsReceptionTest, AmongPoliciesOfOnePriorityTheNewestAssignmentIsInForce)
{
    auto& settings = **m_settings;
    const auto applied = [&] {
        const std::wstring list = settings.GetString(L"MonitoringCheckList");
        const auto start = list.find(L"[\"");
        return start == std::wstring::npos ? std::wstring()
                                           : list.substr(start + 2, list.find(L'"', start + 2) - start - 2);
    };
    const auto samePriority = [](std::uint8_t type, std::uint32_t id, const std::string& check) {
        qvstandin::SettingsContainer container;
        container.id = PolicyUuid(id);
        container.priority = 1;
        container.name = "P" + std::to_string(id);
        const std::string checks = "[\"" + check + "\"]";
        container.entries.push_back({u"Checks", qvstandin::Utf16Bytes(std::u16string(checks.begin(), checks.end())),
                                     qvstandin::kFlagString, true});
        return qvstandin::MakeSettingsCommand(type, qvstandin::SerializeContainer(container));
    };
    ASSERT_TRUE(Deliver(samePriority(83, 1, "first")));
    EXPECT_EQ(applied(), L"first");
    ASSERT_TRUE(Deliver(samePriority(83, 2, "second")));
    EXPECT_EQ(applied(), L"second");
    ASSERT_TRUE(Deliver(samePriority(82, 3, "third")));
    EXPECT_EQ(applied(), L"third");
    const qvstandin::Uuid third = PolicyUuid(3);
    ASSERT_TRUE(Deliver(qvstandin::MakeSettingsCommand(84, qvstandin::Bytes(third.begin(), third.end()))));
    EXPECT_EQ(applied(), L"second");
    ASSERT_TRUE(Deliver(samePriority(83, 1, "first again")));
    EXPECT_EQ(applied(), L"first again");
}

// The policies held at once are bounded by number and by bytes. A main
// daemon keeps a policy until it removes it and believes in force every
// policy it was not told was refused: at a bound the newcomer is refused
// (answered with refusal 1 and logged), whatever its priority, and every
// policy held stays. A held policy replaced by one of its own size is
// taken at the bound; one that alone passes the bytes bound is refused.
TEST_F(SettingsReceptionTest, PolicyTableIsBoundedAndWhatIsHeldStays)
{
    auto& settings = **m_settings;
    qvtesting::CapturingLogSink sink;
    const qvsettings::PropertyHandler::DomainBounds bounds;
    const auto applied = [&] {
        const std::wstring list = settings.GetString(L"MonitoringCheckList");
        const auto start = list.find(L"[\"");
        return start == std::wstring::npos ? std::wstring()
                                           : list.substr(start + 2, list.find(L'"', start + 2) - start - 2);
    };
    const auto held = [&](std::uint32_t id) {
        const qvstandin::Uuid bytes = PolicyUuid(id);
        boost::uuids::uuid uuid;
        std::copy(bytes.begin(), bytes.end(), uuid.begin());
        return settings.GetPropertyHandler().IsPolicyHeld(uuid);
    };
    const auto refusedAnswer = [](std::uint8_t type, std::uint32_t id) {
        const qvstandin::Uuid uuid = PolicyUuid(id);
        return std::string(type == 82 ? "6104010100000052" : "6104010100000053") + "0210000000" +
               Hex(qvstd::ByteArray(uuid.data(), uuid.size())) + "030400000001000000fe0100000001";
    };

    // Every policy up to the bound is taken.
    std::uint32_t id = 1;
    for (; id <= bounds.maxPolicies; ++id)
    {
        ASSERT_TRUE(Deliver(MakePolicy(82, id, "[\"c" + std::to_string(id) + "\"]")));
        ASSERT_EQ(applied(), L"c" + std::to_wstring(id));
    }
    EXPECT_TRUE(Answers().empty());
    // At the bound a new one, by update as by addition and of a higher
    // priority than all, is refused; all that is held stays.
    ASSERT_TRUE(Deliver(MakePolicy(83, id, "[\"new\"]")));
    ASSERT_TRUE(Deliver(MakePolicy(82, id + 1, "[\"newer\"]")));
    EXPECT_EQ(applied(), L"c" + std::to_wstring(bounds.maxPolicies));
    for (std::uint32_t each = 1; each <= bounds.maxPolicies; ++each)
    {
        ASSERT_TRUE(held(each)) << each;
    }
    EXPECT_FALSE(held(id));
    EXPECT_FALSE(held(id + 1));
    EXPECT_EQ(Answers(), (std::vector<std::string>{refusedAnswer(83, id), refusedAnswer(82, id + 1)}));
    EXPECT_EQ(sink.Count(L"PropertyHandler: refused the policy"), 2u);
    // A held policy assigned again, changed, is taken at the bound.
    ASSERT_TRUE(Deliver(MakePolicy(83, 3, "[\"again\"]")));
    EXPECT_TRUE(held(3));
    EXPECT_EQ(Answers().back(), "6102010100000053fe0100000001");

    // Every one goes with its removal.
    for (std::uint32_t each = 1; each <= id + 1; ++each)
    {
        const qvstandin::Uuid uuid = PolicyUuid(each);
        ASSERT_TRUE(Deliver(qvstandin::MakeSettingsCommand(84, qvstandin::Bytes(uuid.begin(), uuid.end()))));
    }
    ASSERT_FALSE(settings.HasEnforcedDomains());

    // By bytes: check lists of a third of the bound each (held as wide
    // text, 4 bytes a character): the third passes the bound and is
    // refused, what is held stays; one that alone passes it is refused too.
    const std::size_t third = bounds.maxBytes / 3 / sizeof(wchar_t);
    ASSERT_TRUE(Deliver(MakePolicy(82, 1, "[\"a" + std::string(third - 16, 'a') + "\"]")));
    ASSERT_TRUE(Deliver(MakePolicy(82, 2, "[\"b" + std::string(third - 16, 'b') + "\"]")));
    EXPECT_EQ(applied().substr(0, 2), L"bb");
    const std::size_t answersBefore = Answers().size();
    ASSERT_TRUE(Deliver(MakePolicy(82, 3, "[\"c" + std::string(third, 'c') + "\"]")));
    ASSERT_TRUE(Deliver(MakePolicy(83, 4, "[\"d" + std::string(bounds.maxBytes / sizeof(wchar_t), 'd') + "\"]")));
    EXPECT_EQ(applied().substr(0, 2), L"bb");
    EXPECT_TRUE(held(1));
    EXPECT_TRUE(held(2));
    EXPECT_FALSE(held(3));
    EXPECT_FALSE(held(4));
    const auto answers = Answers();
    EXPECT_EQ(std::vector<std::string>(answers.begin() + static_cast<std::ptrdiff_t>(answersBefore), answers.end()),
              (std::vector<std::string>{refusedAnswer(82, 3), refusedAnswer(83, 4)}));
}

// A policy that is not taken is answered so the main daemon can tell: an
// addition or an update beyond a key's bound (the checks of a check list)
// or whose container cannot be read gets 97 with the policy's id (nil when
// unreadable) and why; what was held before stays in force. A policy that
// is taken is answered as before: an update with 97 alone, an addition not
// at all.
TEST_F(SettingsReceptionTest, APolicyThatIsNotTakenIsAnsweredAsRefused)
{
    auto& settings = **m_settings;
    settings.SetPolicyValueBound(L"MonitoringCheckList", [](const qvsettings::PropertyValue& value) {
        using Verdict = qvsettings::Settings::PolicyValueVerdict;
        const std::wstring* text = value.GetIf<std::wstring>();
        return text == nullptr                                   ? Verdict::kTaken
               : text->find(L"too many") != std::wstring::npos   ? Verdict::kBeyondBound
               : text->find(L"unreadable") != std::wstring::npos ? Verdict::kUnreadable
                                                                 : Verdict::kTaken;
    });
    const auto uuidHex = [](std::uint32_t id) {
        const qvstandin::Uuid uuid = PolicyUuid(id);
        return Hex(qvstd::ByteArray(uuid.data(), uuid.size()));
    };
    const auto refusal = [&](const std::string& typeHex, const std::string& idHex, const std::string& why) {
        return "6104"
               "01010000"
               "00" +
               typeHex + "0210000000" + idHex + "03040000000" + why +
               "000000"
               "fe0100000001";
    };
    const std::string nil(32, '0');
    struct Case
    {
        const char* name;
        BCommand command;
        std::vector<std::string> answers;
        std::wstring applied;
    };
    const std::vector<Case> cases = {
        {"an update that is taken",
         MakePolicy(83, 1, "[\"ok\"]"),
         {"6102010100000053fe0100000001"},
         L"{\"Checks\":[\"ok\"]"},
        {"an addition that is taken", MakePolicy(82, 2, "[\"fine\"]"), {}, L"{\"Checks\":[\"fine\"]"},
        {"an update beyond the bound",
         MakePolicy(83, 2, "[\"far too many checks\"]"),
         {refusal("53", uuidHex(2), "3")},
         L"{\"Checks\":[\"fine\"]"},
        {"an addition beyond the bound",
         MakePolicy(82, 3, "[\"far too many checks\"]"),
         {refusal("52", uuidHex(3), "3")},
         L"{\"Checks\":[\"fine\"]"},
        {"an update whose value cannot be read",
         MakePolicy(83, 2, "[\"unreadable\"]"),
         {refusal("53", uuidHex(2), "4")},
         L"{\"Checks\":[\"fine\"]"},
        {"an addition whose container is unreadable",
         qvstandin::MakeSettingsCommand(82, qvstandin::Bytes{1, 2, 3}),
         {refusal("52", nil, "4")},
         L"{\"Checks\":[\"fine\"]"},
        {"an update whose container is unreadable",
         qvstandin::MakeSettingsCommand(83, qvstandin::Bytes{1, 2, 3}),
         {refusal("53", nil, "4")},
         L"{\"Checks\":[\"fine\"]"},
    };
    std::size_t before = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Deliver(c.command));
        const auto answers = Answers();
        EXPECT_EQ(std::vector<std::string>(answers.begin() + static_cast<std::ptrdiff_t>(before), answers.end()),
                  c.answers);
        before = answers.size();
        EXPECT_EQ(settings.GetString(L"MonitoringCheckList").rfind(c.applied, 0), 0u)
            << qvstd::WideToUtf8(settings.GetString(L"MonitoringCheckList"));
    }
}

// Maps every received name to the local key of the same name.
class IdentityConverter : public qvsettings::SettingsConverterBase
{
public:
    qvsettings::ConversionList ConvertSetting(const std::wstring& name, const qvsettings::PropertyValue& value,
                                              int flag) override
    {
        return {{name, value, flag}};
    }
};

TEST_F(SettingsReceptionTest, KeysThatAreNotRemoteableAreLeftOut)
{
    qvtesting::CapturingLogSink sink;
    const std::shared_ptr<qvsettings::Settings> base = m_settings->as_nullable();
    qvhelper::SettingsIPCReception reception(base);
    qvstandin::SettingsContainer container;
    container.id = kPolicyId;
    container.priority = 7;
    container.entries = {
        {u"ClientID", qvstandin::Int32Bytes(9), qvstandin::kFlagInt32, true},
        {u"useUDP", qvstandin::BoolBytes(false), qvstandin::kFlagBool, true},
        {u"LanOnly", qvstandin::BoolBytes(true), qvstandin::kFlagBool, false},
    };
    const auto bytes = qvstandin::SerializeContainer(container);
    const auto domains = reception.GenerateDomainsWithPolicyData(qvstd::ByteArray(bytes.data(), bytes.size()),
                                                                 std::make_shared<IdentityConverter>());
    ASSERT_EQ(domains.size(), 2u);
    EXPECT_EQ(domains[0]->GetType(), qvsettings::DomainTypeEnforced);
    EXPECT_EQ(domains[0]->GetPriority(), 7u);
    EXPECT_EQ(domains[0]->GetProperty(L"useUDP"), PropertyValue(false));
    EXPECT_FALSE(domains[0]->GetProperty(L"ClientID").IsDefined());
    EXPECT_EQ(domains[1]->GetProperty(L"LanOnly"), PropertyValue(true));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error,
                              L"SettingsIPCReception: Tried to add the property 'ClientID' to a domain that is not "
                              L"marked as remoteable "));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Verbose, L"Version ID= NULL"));
}

TEST_F(SettingsReceptionTest, SynchroniseGoesThroughTheAllowList)
{
    auto& settings = **m_settings;
    qvstandin::SettingsContainer container;
    container.entries = {
        {u"Is_Logged_In", qvstandin::BoolBytes(true), qvstandin::kFlagBool, std::nullopt},
        {u"MonitoringInstallationType", qvstandin::Int32Bytes(2), qvstandin::kFlagInt32, std::nullopt},
        {u"Log_Level", qvstandin::Int32Bytes(50), qvstandin::kFlagInt32, std::nullopt},
    };
    ASSERT_TRUE(Deliver(qvstandin::MakeSettingsCommand(96, qvstandin::SerializeContainer(container))));
    EXPECT_TRUE(settings.GetBool(L"Is_Logged_In"));
    EXPECT_EQ(settings.GetInt(L"MonitoringInstallationType"), 2);
    EXPECT_EQ(settings.GetInt(L"Log_Level"), 100);
    EXPECT_EQ(Answers(), std::vector<std::string>{"6c020100000000fe0100000001"});
}

TEST_F(SettingsReceptionTest, ControlSetPropertyKindsAndMalformedLists)
{
    auto& settings = **m_settings;
    EXPECT_TRUE(qvremotesettings::ApplySetPropertyCommand(
        settings, qvstandin::MakeSetProperty(u"Is_Logged_In", qvstandin::BoolBytes(true), qvstandin::kFlagBool)));
    EXPECT_TRUE(settings.GetBool(L"Is_Logged_In"));
    // Wrong kind for the key: refused by the setter.
    EXPECT_TRUE(qvremotesettings::ApplySetPropertyCommand(
        settings, qvstandin::MakeSetProperty(u"MonitoringInstallationType", qvstandin::Utf16Bytes(u"2"),
                                             qvstandin::kFlagString)));
    EXPECT_EQ(settings.GetInt(L"MonitoringInstallationType"), 0);
    // A list of no element type, and a malformed list: nothing thrown.
    EXPECT_FALSE(qvremotesettings::ApplySetPropertyCommand(
        settings, qvstandin::MakeSetProperty(u"Is_Logged_In", qvstandin::Bytes{1, 2}, 1ull << 38)));
    EXPECT_FALSE(qvremotesettings::ApplySetPropertyCommand(
        settings,
        qvstandin::MakeSetProperty(u"Is_Logged_In", qvstandin::Bytes{9, 0, 0, 0, 1}, (1ull << 38) | (1ull << 33))));
    EXPECT_TRUE(settings.GetBool(L"Is_Logged_In"));
}

}  // namespace
