#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <string>
#include <vector>

#include "foundation/qvclientbase/ProxyProperties.h"
#include "foundation/qvlanguageutils/UserLanguage.h"
#include "foundation/qvsysinfo/LocalIPAddresses.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/InMemorySettings.h"

namespace
{

// A hand-built interface list.
class InterfaceList
{
public:
    // Appends an entry and links the one before it to it. The name is kept as a pointer, so it
    // must outlive the list; string literals do.
    void Add(const char* name, unsigned flags, const char* address)
    {
        // With no arguments the struct is value-initialised, so ifa_next and ifa_addr stay null
        // unless they are set below.
        ifaddrs& entry = entries_.emplace_back();
        entry.ifa_name = const_cast<char*>(name);
        entry.ifa_flags = flags;
        if (address != nullptr)
        {
            sockaddr_storage& storage = addresses_.emplace_back();
            // An IPv6 text contains a colon and an IPv4 text does not, so this is enough to choose
            // the family.
            if (std::string(address).find(':') != std::string::npos)
            {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
                in6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, address, &in6->sin6_addr);
            }
            else
            {
                auto* in = reinterpret_cast<sockaddr_in*>(&storage);
                in->sin_family = AF_INET;
                inet_pton(AF_INET, address, &in->sin_addr);
            }
            entry.ifa_addr = reinterpret_cast<sockaddr*>(&storage);
        }
        // After the second Add, size() - 2 is 0, so the first entry now points to the second. The
        // newest entry keeps a null ifa_next and ends the chain.
        if (entries_.size() > 1)
        {
            entries_[entries_.size() - 2].ifa_next = &entry;
        }
    }
    // Null stands for an empty list, as with an empty ifaddrs chain. The pointer is good for as
    // long as the list lives.
    const ifaddrs* Head() const { return entries_.empty() ? nullptr : &entries_.front(); }

private:
    // deque: entries do not move when more are added.
    std::deque<ifaddrs> entries_;
    // A deque for the same reason: ifa_addr points into these elements.
    std::deque<sockaddr_storage> addresses_;
};

std::vector<std::string> Texts(const std::vector<boost::asio::ip::address>& addresses)
{
    std::vector<std::string> texts;
    for (const auto& address : addresses)
    {
        texts.push_back(address.to_string());
    }
    return texts;
}

TEST(LocalIPAddresses, OnlyUpNonLoopbackSpecifiedAddressesOfTheFamily)
{
    InterfaceList list;
    list.Add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
    list.Add("eth0", IFF_UP, "10.0.0.2");
    list.Add("eth1", 0, "10.0.0.3");  // down
    list.Add("tun0", IFF_UP, nullptr);
    list.Add("eth2", IFF_UP, "0.0.0.0");
    // A second entry for eth0: an interface with several addresses appears once per address, and
    // its entries are judged separately.
    list.Add("eth0", IFF_UP, "fe80::1");
    list.Add("lo", IFF_UP | IFF_LOOPBACK, "::1");
    list.Add("eth3", IFF_UP, "::");
    list.Add("eth4", IFF_UP, "192.168.1.7");

    const struct
    {
        int family;
        std::vector<std::string> expected;
    } cases[] = {
        {qvsysinfo::AnyFamily, {"10.0.0.2", "fe80::1", "192.168.1.7"}},
        {qvsysinfo::IPv4Only, {"10.0.0.2", "192.168.1.7"}},
        {qvsysinfo::IPv6Only, {"fe80::1"}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Texts(qvsysinfo::LocalIPAddressesFrom(list.Head(), c.family)), c.expected) << "family " << c.family;
    }
    // A null head is a valid, empty list.
    EXPECT_TRUE(qvsysinfo::LocalIPAddressesFrom(nullptr, qvsysinfo::AnyFamily).empty());
}

TEST(LocalIPAddresses, TextIsJoinedAndCut)
{
    const std::vector<std::wstring> three = {L"10.0.0.1", L"10.0.0.2", L"10.0.0.3"};
    // The number limits how many addresses are joined, not the length of the text. 0 means no
    // limit, and a limit above the number of addresses changes nothing.
    EXPECT_EQ(qvsysinfo::JoinAddressTexts(three, 2), L"10.0.0.1,10.0.0.2");
    EXPECT_EQ(qvsysinfo::JoinAddressTexts(three, 0), L"10.0.0.1,10.0.0.2,10.0.0.3");
    EXPECT_EQ(qvsysinfo::JoinAddressTexts(three, 5), L"10.0.0.1,10.0.0.2,10.0.0.3");
    EXPECT_EQ(qvsysinfo::JoinAddressTexts({}, 0), L"");
}

TEST(LocalIPAddresses, ThisMachineNeverReportsLoopback)
{
    // With no IPv4 address besides loopback the loop has nothing to visit and the test passes.
    for (const std::wstring& text : qvsysinfo::GetLocalIPv4AddressTexts())
    {
        // With start position 0, rfind can match only at the very beginning, so a result of 0
        // means the text starts with "127.".
        EXPECT_NE(text.rfind(L"127.", 0), 0u);
    }
}

TEST(BuildTimestamp, MonthDayYearTime)
{
    // There are two spaces before the 5, because the day is padded to two characters, as __DATE__
    // does it.
    EXPECT_EQ(qvsysinfo::GetBuildTimestamp(), L"Jun  5 2023 08:36:35");
}

TEST(UserLanguage, FromTheLocaleName)
{
    // The territory is kept for Chinese only: zh_TW becomes zhTW, while de_AT becomes de. C, POSIX
    // and an empty name, with or without an encoding, count as English.
    const struct
    {
        const char* locale;
        const wchar_t* expected;
    } cases[] = {
        {"de_DE.UTF-8", L"de"}, {"de_AT@euro", L"de"}, {"fr", L"fr"},      {"zh_TW.UTF-8", L"zhTW"},
        {"zh_CN", L"zhCN"},     {"zh", L"zh"},         {"C.UTF-8", L"en"}, {"C", L"en"},
        {"POSIX", L"en"},       {"", L"en"},           {"pt-BR", L"pt"},
    };
    for (const auto& c : cases)
    {
        qvlanguageutils::UserLanguage language([&] { return std::string(c.locale); });
        EXPECT_EQ(language.ResolveLanguage(), c.expected) << c.locale;
    }
}

TEST(UserLanguage, LogsTheResolutionAtVerbose)
{
    // The sink takes messages from level 70 up, which is just low enough for the verbose message.
    qvtesting::CapturingLogSink sink(70);
    qvlanguageutils::UserLanguage language([] { return std::string("zh_TW.UTF-8"); });
    language.ResolveLanguage();
    EXPECT_TRUE(sink.Contains(70, L"Resolved language from current locale: \"zhTW\" (env: \"zh_TW.UTF-8\")"))
        << sink.Dump();

    sink.Clear();
    // At a threshold of 100 the same call must leave nothing, as its message has level 70. Clear()
    // comes first so that the earlier message is not counted.
    sink.SetLevel(100);
    language.ResolveLanguage();
    EXPECT_EQ(sink.Size(), 0u);
}

TEST(Registrations, KeysDefaultsAndFlagsInOrder)
{
    qvtesting::InMemorySettings settings;
    // The order of these three calls matters, since the declarations are compared by index below.
    qvlanguageutils::RegisterLanguageProperties(settings);
    qvclientbase::RegisterCurlProperties(settings);
    qvclientbase::RegisterProxyProperties(settings);

    using V = qvsettingsapi::SettingValue;
    const std::vector<qvtesting::InMemorySettings::Declaration> expected = {
        {L"LastSelectedLanguage", V(std::wstring()), 0x840000009ull},
        {L"CurlVerboseLogging", V(false), 0x1010000609ull},
        {L"EnabledProxyAuthMethods", V(std::int32_t{-1}), 0x210001929ull},
        {L"NetworkAvail", V(true), 0x104000060Cull},
        {L"ProxyUsername", V(std::wstring()), 0x84000190Dull},
        {L"Proxy_Type", V(std::int32_t{0}), 0x22000190Dull},
        {L"Proxy_IP", V(std::wstring()), 0x82000190Dull},
        {L"ProxyPasswordAES", V(std::wstring()), 0x884000190Dull},
    };
    const auto declared = settings.Declarations();
    // Fatal on purpose: the loop indexes declared up to expected.size() and would read past the
    // end of a shorter list.
    ASSERT_EQ(declared.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(declared[i].key, expected[i].key) << i;
        EXPECT_EQ(declared[i].defaultValue, expected[i].defaultValue) << i;
        EXPECT_EQ(declared[i].flags, expected[i].flags) << i;
    }
}

}  // namespace
