// The managers and properties of the second managed-device protocol: their
// messages as bytes (encodings computed by hand from the protobuf wire
// format), the rights of a manager, the property record, and the requests
// that fetch them, once against a recording IPC object and once over a real
// IPC link to the stand-in main daemon, which answers, refuses or ignores
// them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devicemanagement/MDv2/DeviceManager.h"
#include "devicemanagement/MDv2/DeviceProperty.h"
#include "devicemanagement/MDv2/InterProcess/ManagedDeviceInterfaceIpc.h"
#include "devicemanagement/MDv2/ManagedDeviceIpcFacade.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "foundation/testing/SeededUuid.h"
#include "ipc/qvinterprocessbase/IpcSettings.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/RecordingInterProcess.h"
#include "ipc/testing/TestInterProcessClient.h"
#include "tests/support/StandinIpcScripts.h"
#include "tests/support/StandinMDv2.h"
#include "tests/support/StandinMDv2Records.h"
#include "tests/support/StandinMainDaemon.h"

// Present in sanitizer builds: lets a test see how far the heap grows.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                                         void (*onFree)(const volatile void*)) __attribute__((weak));
// Weak, so the program links without a sanitizer runtime too. The address is then null and must be
// tested before a call, as Available() does.
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer) __attribute__((weak));

namespace
{

using namespace std::chrono_literals;

// The most the heap grew above its level at construction while the meter
// lives (every thread's allocations count). Measures only in sanitizer
// builds; elsewhere Available() is false.
class HeapGrowthMeter
{
public:
    // The hooks are installed by the first call and stay for the life of the process. The order of
    // the conditions matters: both addresses are tested before the first function is called, and
    // that call returns 0 on failure.
    static bool Available()
    {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                      __sanitizer_get_allocated_size != nullptr &&
                                      __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
        return installed;
    }

    // The counters are cleared before counting is switched on, so the peak is relative to this
    // moment. As they are static, only one meter may live at a time: a second one would reset the
    // first one's counts, and its destructor would stop them.
    HeapGrowthMeter()
    {
        if (Available())
        {
            s_growth = 0;
            s_peak = 0;
            s_on = true;
        }
    }
    ~HeapGrowthMeter() { s_on = false; }
    // A copy would share the static counters, and the end of either object would stop the
    // measurement of the other.
    HeapGrowthMeter(const HeapGrowthMeter&) = delete;
    HeapGrowthMeter& operator=(const HeapGrowthMeter&) = delete;

    // The peak starts at 0 and is only ever raised, so the cast to an unsigned type loses nothing.
    // Without the hooks it stays 0.
    std::size_t Peak() const { return static_cast<std::size_t>(s_peak.load()); }

private:
    // Runs inside the allocation of whatever thread is allocating. It must not allocate itself, or
    // it would enter itself again, so it uses nothing but atomics.
    static void OnMalloc(const volatile void*, std::size_t size)
    {
        if (s_on)
        {
            // The atomic addition returns the new total, so each thread compares the value that
            // its own allocation produced.
            const std::int64_t now = s_growth += static_cast<std::int64_t>(size);
            std::int64_t peak = s_peak.load();
            // A failed exchange loads the current peak into `peak`, and the comparison is made
            // again. With now = 500 and a peak of 300 that another thread has just raised to 600,
            // the exchange fails, 600 is loaded and the loop ends without lowering it.
            while (now > peak && !s_peak.compare_exchange_weak(peak, now))
            {
            }
        }
    }
    static void OnFree(const volatile void* pointer)
    {
        if (s_on && pointer != nullptr)
        {
            // The hook is told only the address, so the size is asked of the allocator. Blocks
            // older than the meter are subtracted too, which can take the growth below zero; hence
            // the signed counter.
            s_growth -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
        }
    }

    // Static because the hooks are plain functions without an object, and atomic because they run
    // on whichever thread allocates or frees.
    static inline std::atomic<bool> s_on{false};
    static inline std::atomic<std::int64_t> s_growth{0};
    static inline std::atomic<std::int64_t> s_peak{0};
};
using MDv2::DeviceManager;
using MDv2::DeviceProperty;
using qvbcommand::BCommand;
using ManagerPtr = MDv2::IManagedDeviceInterface::ManagerPtr;
using PropertyPtr = MDv2::IManagedDeviceInterface::PropertyPtr;

// Each byte becomes two capital digits and a space, so 01 02 reads "01 02 " with a trailing space,
// which the expected texts must have as well. The overloads below convert to this form, so bytes
// from different containers can be compared and a mismatch prints readably.
std::string HexOf(const qvstd::ByteArray& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; !bytes.IsEmpty() && i < bytes.size(); ++i)
    {
        text += digits[bytes.Data()[i] >> 4];
        text += digits[bytes.Data()[i] & 0xF];
        text += ' ';
    }
    return text;
}

std::string HexOf(const std::vector<std::uint8_t>& bytes)
{
    return HexOf(qvstd::ByteArray(bytes));
}

std::string HexOf(const std::string& bytes)
{
    return HexOf(qvstd::ByteArray::FromString(bytes));
}

using qvtesting::SeededUuid;

// The 16 raw bytes, not the text form, since that is how a property record holds its attached id.
std::string UuidBytes(unsigned char seed)
{
    const boost::uuids::uuid id = SeededUuid(seed);
    return std::string(reinterpret_cast<const char*>(id.data), id.size());
}

// The rights pass through the encoder and Parse(), so they are normalised as those of a received
// manager would be. The result is null when Parse() refuses them.
std::shared_ptr<DeviceManager> ManagerWithRights(const std::vector<std::string>& rights, bool withheld = false)
{
    qvstandin::MDv2ManagerMessage message;
    message.managerId = "00112233-4455-6677-8899-aabbccddeeff";
    message.rights = rights;
    auto manager = DeviceManager::Parse(qvstd::ByteArray::FromString(qvstandin::EncodeMDv2Manager(message)));
    if (manager)
    {
        // The mark is set on the parsed object and is no part of the message bytes.
        manager->SetRightsWithheld(withheld);
    }
    return manager;
}

// ---- messages ----------------------------------------------------------------

TEST(MDv2Messages, ManagerBytesReadAndRebuilt)
{
    // managerId "ab" (field 1), keyThumbprint 01 02 (field 2), type SHA256
    // (0: absent), rightsBits 05 (field 4), rights "yz" and "x" (field 5).
    const auto manager =
        DeviceManager::Parse(qvtesting::HexArray("0A 02 61 62 | 12 02 01 02 | 22 01 05 | 2A 02 79 7A | 2A 01 78"));
    ASSERT_TRUE(manager);
    // "ab" is no UUID, so the id reads as nil, yet the text itself is kept: the rebuilt bytes
    // below still start with 0A 02 61 62.
    EXPECT_TRUE(manager->GetId().is_nil());
    EXPECT_EQ(manager->GetKeyThumbprint().first, 0);
    EXPECT_EQ(HexOf(manager->GetKeyThumbprint().second), "01 02 ");
    // The bits name no right; the rights come back sorted.
    EXPECT_EQ(manager->GetRights(), (std::vector<std::string>{"x", "yz"}));
    // Rebuilt: no rightsBits, the rights in normal form.
    EXPECT_EQ(HexOf(manager->Serialize()),
              HexOf(qvtesting::HexBytes("0A 02 61 62 | 12 02 01 02 | 2A 01 78 | 2A 02 79 7A")));
    // SHA-256 of exactly those bytes.
    EXPECT_EQ(HexOf(manager->GetHash()),
              HexOf(qvtesting::HexBytes("fd7cd38e3deed198eeb29a8370379bb2b667db77228fd4aba9c5510a0506955e")));

    // Another thumbprint type number is kept; the id is read as a UUID text
    // with or without braces and dashes.
    const auto typed =
        DeviceManager::Parse(qvtesting::HexArray("0A 22 \"{00112233445566778899aabbccddeeff}\" | 18 01"));
    // The tag 18 is field 3 with a number in it (3 * 8 + 0), so the thumbprint type reads as 1.
    // The length 22 before the id is 34: 32 hex digits and two braces.
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->GetKeyThumbprint().first, 1);
    // The id is written back as the text that came in, braces included, and not in a canonical
    // spelling; otherwise the hash would change as well.
    EXPECT_EQ(HexOf(typed->Serialize()),
              HexOf(qvtesting::HexBytes("0A 22 \"{00112233445566778899aabbccddeeff}\" | 18 01")));
    const boost::uuids::uuid expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(typed->GetId(), expected);

    // Two managers whose rights differ only in order and bits hash the same.
    const auto a = DeviceManager::Parse(qvtesting::HexArray("0A 01 61 | 22 01 FF | 2A 01 62 | 2A 01 63"));
    const auto b = DeviceManager::Parse(qvtesting::HexArray("0A 01 61 | 2A 01 63 | 2A 01 62"));
    ASSERT_TRUE(a && b);
    // Both rebuild to 0A 01 61 | 2A 01 62 | 2A 01 63, the form without bits and with sorted
    // rights, and the hash is taken over that form.
    EXPECT_EQ(a->GetHash(), b->GetHash());
    EXPECT_EQ(a->GetHash().size(), 32u);

    // In turn: a length of 5 with one byte left; a right that is not valid UTF-8; the start of a
    // group (1 * 8 + 3) that never ends; and a length whose fifth byte adds 0x10 << 28, which is
    // 2^32 and too large for a length.
    for (const char* bad : {"0A 05 61", "2A 02 FF FE", "0B", "12 80 80 80 80 10"})
    {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(DeviceManager::Parse(qvtesting::HexArray(bad)));
    }
}

TEST(MDv2Messages, PropertyRecordBytesReadAndWritten)
{
    // propertyId "p", propertyType "t", data: Any with type_url "u" and
    // value 08 01.
    const std::string message = "0A 01 70 | 12 01 74 | 1A 07 0A 01 75 12 02 08 01";
    const auto property = DeviceProperty::Parse(
        qvtesting::HexArray("01 02 | 01 0F000000 " + message + "| 02 10000000 000102030405060708090A0B0C0D0E0F"));
    // The record starts with the command type 01 and the parameter count 02. Each parameter is an
    // id byte, a length of four bytes with the lowest first, and the value. The message has 3 + 3
    // + 9 = 15 bytes, hence 0F000000.
    ASSERT_TRUE(property);
    EXPECT_TRUE(property->GetId().is_nil());
    EXPECT_EQ(property->GetType(), "t");
    ASSERT_TRUE(property->GetAttachedId());
    // The attached id is taken from the 16 raw bytes of parameter 2; the seed 0 stands for the
    // bytes 00 to 0F counting up.
    EXPECT_EQ(*property->GetAttachedId(), SeededUuid(0));
    EXPECT_EQ(property->GetData().type_url(), "u");
    EXPECT_EQ(HexOf(property->GetData().value()), "08 01 ");
    EXPECT_EQ(HexOf(property->GetHash()),
              HexOf(qvtesting::HexBytes("4e309b5d67787736513c78f6157ac2e0b1d2017ef32655963db87f0d93c22cf7")));
    // Writing the property gives back the whole record, the attached id included, and not just the
    // message inside it.
    EXPECT_EQ(HexOf(property->Serialize()),
              HexOf(qvtesting::HexBytes("01 02 | 01 0F000000 " + message +
                                        "| 02 10000000 000102030405060708090A0B0C0D0E0F")));

    // An attached id of 8 bytes is set, and nil; without parameter 2 it is
    // not set.
    const auto shortId =
        DeviceProperty::Parse(qvtesting::HexArray("01 02 | 01 03000000 12 01 74 | 02 08000000 0102030405060708"));
    ASSERT_TRUE(shortId);
    ASSERT_TRUE(shortId->GetAttachedId());
    EXPECT_TRUE(shortId->GetAttachedId()->is_nil());
    const auto unattached = DeviceProperty::Parse(qvtesting::HexArray("01 01 | 01 03000000 12 01 74"));
    ASSERT_TRUE(unattached);
    EXPECT_FALSE(unattached->GetAttachedId());
    // With no attached id the parameter is left out altogether and the count byte is 01, so unset
    // and nil stay distinguishable after a round trip.
    EXPECT_EQ(HexOf(unattached->Serialize()), HexOf(qvtesting::HexBytes("01 01 | 01 03000000 12 01 74")));

    // The first three fail at different depths: a command that ends before its parameter count, a
    // complete command followed by one byte too many, and a well-formed command whose inner
    // message announces one byte of text and ends.
    const struct
    {
        const char* name;
        const char* bytes;
    } bad[] = {
        {"no command", "01"},
        {"trailing byte", "01 01 | 01 03000000 12 01 74 | 00"},
        {"message truncated", "01 01 | 01 02000000 12 01"},
        {"empty", ""},
    };
    for (const auto& c : bad)
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(DeviceProperty::Parse(qvtesting::HexArray(c.bytes)));
    }
}

// ---- rights --------------------------------------------------------------------

TEST(MDv2Rights, PathsAgainstGrantedAndWithheldRights)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> rights;
        // Withholding takes away the rights below "manager" and "rightsmanagement", although they
        // remain listed in GetRights().
        bool withheld;
        std::vector<std::pair<std::string, bool>> paths;
        std::vector<std::pair<std::string, bool>> managementPaths;
        std::vector<std::string> normalForm;
    };
    const std::vector<Case> cases{
        {"one policy wildcard",
         {"property/policy/*"},
         false,
         {{"property/policy/*", true},
          {"property", true},
          {"property/policy/x/y", true},
          {"property/meta/*", false},
          {"manager", false}},
         {},
         {"property/policy/*"}},
        {"manager wildcard, withheld",
         {"manager/*"},
         true,
         {{"manager/unassign", false}, {"manager", false}},
         {},
         {"manager/*"}},
        {"manager wildcard, all rights",
         {"manager/*"},
         false,
         {{"manager/unassign", true}, {"manager", true}},
         {},
         {"manager/*"}},
        {"rights management wildcard",
         {"rightsmanagement/*"},
         false,
         {{"rightsmanagement/x", true}, {"rightsmanagement/x/y", true}, {"rightsmanagement", false}, {"x", false}},
         {{"x", true}, {"a/b", true}},
         {"rightsmanagement/*"}},
        {"rights management wildcard, withheld",
         {"rightsmanagement/*"},
         true,
         {{"rightsmanagement/x", false}},
         {{"x", false}},
         {"rightsmanagement/*"}},
        {"leaf then its prefix",
         {"manager/unassign", "manager"},
         false,
         {{"manager/unassign", true}, {"manager", true}, {"manager/*", false}, {"manager/unassign/x", false}},
         {},
         {"manager/unassign"}},
        {"prefix then the leaf",
         {"manager", "manager/unassign"},
         false,
         {{"manager/unassign", true}, {"manager", true}, {"manager/*", false}, {"manager/unassign/x", false}},
         {},
         {"manager/unassign"}},
        {"wildcard covers the leaf", {"manager/*", "manager/unassign"}, false, {}, {}, {"manager/*"}},
        {"everything",
         {"*"},
         false,
         {{"a/b/c", true}, {"", true}, {"rightsmanagement/x", false}},
         {{"x", false}},
         {"*"}},
        {"empty segment", {"a//b"}, false, {{"a//b", true}, {"a/b", false}, {"a/", true}}, {}, {"a//b"}},
        {"ordering is byte-wise",
         {"b", "B", "a/c", "a/\xC3\xA4", "rightsmanagement/z", "rightsmanagement/y/*"},
         false,
         {},
         {{"y/q", true}, {"z", true}, {"z/q", false}},
         {"B", "a/c", "a/\xC3\xA4", "b", "rightsmanagement/y/*", "rightsmanagement/z"}},
        {"no rights", {}, false, {{"x", false}}, {{"x", false}}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto manager = ManagerWithRights(c.rights, c.withheld);
        ASSERT_TRUE(manager);
        for (const auto& [path, expected] : c.paths)
        {
            // An empty text is still a path of one empty segment, which is why "*" grants "" in
            // the table. Empty segments count elsewhere too: "a//b" differs from "a/b", and "a/"
            // leads to it.
            EXPECT_EQ(manager->HasRight(path), expected) << path;
        }
        for (const auto& [path, expected] : c.managementPaths)
        {
            EXPECT_EQ(manager->HasRightsManagementRight(path), expected) << path;
        }
        EXPECT_EQ(manager->GetRights(), c.normalForm);
        // Nothing answers true for no path at all.
        EXPECT_FALSE(manager->HasRight("rightsmanagement"));
        // A list with no segments is refused even for a manager holding "*", unlike the empty
        // text, which has one segment.
        EXPECT_FALSE(manager->HasRight(std::vector<std::string>{}));
    }
}

TEST(MDv2Rights, SegmentListsAddedRightsAndBits)
{
    auto manager = ManagerWithRights({});
    // Rights can also be added to a manager that was already parsed, and they take effect in the
    // next test.
    manager->AddRights({"property/meta/*"});
    EXPECT_TRUE(manager->HasRight(std::vector<std::string>{"property", "meta", "x"}));
    // A wildcard as the last segment asks for everything below "property", and a grant for
    // "property/meta" alone is not enough.
    EXPECT_FALSE(manager->HasRight(std::vector<std::string>{"property", "*"}));
    EXPECT_FALSE(manager->HasRightsManagementRight(std::vector<std::string>{}));

    // Set bits and no rights: no right at all.
    const auto bits = DeviceManager::Parse(qvtesting::HexArray("22 02 FF FF"));
    ASSERT_TRUE(bits);
    // The message consists of field 4 only. Its bits are read past and never turned into rights.
    EXPECT_TRUE(bits->GetRights().empty());
    EXPECT_FALSE(bits->HasRight("manager"));

    // The deepest right a manager may have reads, tests and lists as any.
    std::string deep;
    // Starting at 1 leaves room for the closing "b": kMaxNameSegments - 1 times "a/" and one last
    // segment make exactly the greatest depth.
    for (std::size_t i = 1; i < MDv2::RightsSet::kMaxNameSegments; ++i)
    {
        deep += "a/";
    }
    deep += "b";
    auto big = ManagerWithRights({deep});
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->HasRight(deep));
    // The path is one segment deeper than the granted leaf. Asking about it must simply answer
    // false, even though no right could be that deep.
    EXPECT_FALSE(big->HasRight(deep + "/c"));
    EXPECT_EQ(big->GetRights(), std::vector<std::string>{deep});
}

// ---- requests against a recording IPC object -------------------------------------

class MDv2ManagerRequests : public ::testing::Test
{
protected:
    // No link is involved here: the interface writes its requests into the recorder, and the tests
    // play the daemon by calling the recorded callback themselves.
    void SetUp() override
    {
        m_ipc = std::make_shared<qvtesting::RecordingInterProcess>();
        m_interface = MDv2::InterProcess::ManagedDeviceInterfaceIpc::Create(
            std::make_shared<MDv2::ManagedDeviceIpcFacade>(m_ipc));
    }

    // The request last sent, without the IPC layer's numbering.
    qvtesting::RecordingInterProcess::Sent Last() const { return m_ipc->SentCommands().back(); }

    // Takes the command by value because it removes a parameter. Without the running number the
    // expected bytes do not depend on how many requests came before.
    static std::string WireHex(BCommand command)
    {
        command.RemoveParam(qvbcommand::ParamId::CommandNumber);
        return HexOf(command.Serialize());
    }

    // The reply value goes into parameter 100. With nullopt the parameter is missing altogether,
    // which is a different case from a value that is present and does not parse.
    static BCommand Response(std::uint32_t function, const std::optional<std::string>& replyValue)
    {
        BCommand response(137, 1, nullptr);
        response.SetParamUInt32(1, function);
        response.SetParamUInt32(2, 1);
        if (replyValue)
        {
            response.SetParamData(100, replyValue->data(), replyValue->size());
        }
        return response;
    }

    std::shared_ptr<qvtesting::RecordingInterProcess> m_ipc;
    std::shared_ptr<MDv2::InterProcess::ManagedDeviceInterfaceIpc> m_interface;
};

TEST_F(MDv2ManagerRequests, RequestBytes)
{
    // Read as type 89 (137) with four parameters: function 7 in parameter 1, and the id as 16 raw
    // bytes in parameter 64, which is 100. Lengths and numbers have their lowest byte first.
    m_interface->GetManager(SeededUuid(0x10), [](const ManagerPtr&) {});
    EXPECT_EQ(WireHex(Last().command), HexOf(qvtesting::HexBytes("89 04 | 01 04000000 07000000 | 02 04000000 00000000"
                                                                 "| 64 10000000 101112131415161718191A1B1C1D1E1F"
                                                                 "| FE 01000000 01")));
    // A request without an argument has no parameter 100, and the count byte falls from 04 to 03.
    m_interface->GetManagers([](const std::vector<ManagerPtr>&) {});
    EXPECT_EQ(WireHex(Last().command),
              HexOf(qvtesting::HexBytes("89 03 | 01 04000000 08000000 | 02 04000000 00000000 | FE 01000000 01")));
    m_interface->GetProperty(SeededUuid(0x20), [](const PropertyPtr&) {});
    EXPECT_EQ(WireHex(Last().command), HexOf(qvtesting::HexBytes("89 04 | 01 04000000 09000000 | 02 04000000 00000000"
                                                                 "| 64 10000000 202122232425262728292A2B2C2D2E2F"
                                                                 "| FE 01000000 01")));
    // The type name is sent as its six letters, with no terminator and no length besides that of
    // the parameter.
    m_interface->GetPropertiesOfType("policy", [](const std::vector<PropertyPtr>&) {});
    EXPECT_EQ(WireHex(Last().command), HexOf(qvtesting::HexBytes("89 04 | 01 04000000 0A000000 | 02 04000000 00000000"
                                                                 "| 64 06000000 \"policy\" | FE 01000000 01")));
    // An empty type is not sent as an empty parameter but left out, so the request differs from
    // that of GetProperties() only in its function number, 0A against 0B.
    m_interface->GetPropertiesOfType("", [](const std::vector<PropertyPtr>&) {});
    EXPECT_EQ(WireHex(Last().command),
              HexOf(qvtesting::HexBytes("89 03 | 01 04000000 0A000000 | 02 04000000 00000000 | FE 01000000 01")));
    m_interface->GetProperties([](const std::vector<PropertyPtr>&) {});
    EXPECT_EQ(WireHex(Last().command),
              HexOf(qvtesting::HexBytes("89 03 | 01 04000000 0B000000 | 02 04000000 00000000 | FE 01000000 01")));
    for (const auto& sent : m_ipc->SentCommands())
    {
        EXPECT_EQ(sent.destinationMask, 1u);
    }
}

TEST_F(MDv2ManagerRequests, RepliesDecodeWithWithheldRightsForOneManager)
{
    // The same bytes answer both GetManager() and GetManagers() below, so any difference in rights
    // comes from the way they were fetched.
    qvstandin::MDv2ManagerMessage message;
    message.managerId = "00112233-4455-6677-8899-aabbccddeeff";
    message.rights = {"manager/*", "property/policy/*"};
    const std::string bytes = qvstandin::EncodeMDv2Manager(message);

    // The optional tells a callback that never ran (no value) from one that ran with a null
    // manager (a null value). The other tests of this fixture use it in the same way.
    std::optional<ManagerPtr> one;
    m_interface->GetManager(SeededUuid(0), [&](const ManagerPtr& manager) { one = manager; });
    // The callback runs on this thread before the call returns, so the result can be checked in
    // the next line.
    Last().callback(Response(7, bytes), qvclientbase::BCommandCallback::OK);
    ASSERT_TRUE(one && *one);
    EXPECT_FALSE((*one)->HasRight("manager/unassign"));
    EXPECT_TRUE((*one)->HasRight("property/policy/x"));

    std::optional<std::vector<ManagerPtr>> all;
    m_interface->GetManagers([&](const std::vector<ManagerPtr>& managers) { all = managers; });
    // Each item of a list is preceded by its length in four bytes. The second item announces five
    // bytes and has none, so it becomes a null element, and the items after it keep their places.
    Last().callback(Response(8, qvstandin::EncodeMDv2List({bytes, std::string("\x0A\x05", 2), ""})),
                    qvclientbase::BCommandCallback::OK);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    ASSERT_TRUE((*all)[0]);
    EXPECT_TRUE((*all)[0]->HasRight("manager/unassign"));
    EXPECT_FALSE((*all)[1]);
    // An empty item is a manager with nothing set.
    ASSERT_TRUE((*all)[2]);
    EXPECT_TRUE((*all)[2]->GetRights().empty());

    struct Case
    {
        const char* name;
        std::optional<std::string> replyValue;
    };
    // Either way the callback must still run, with a null manager, so that a caller always gets
    // its answer.
    for (const Case& c : {Case{"not a manager", std::string("\x0A\x05", 2)}, Case{"no reply value", std::nullopt}})
    {
        SCOPED_TRACE(c.name);
        std::optional<ManagerPtr> manager;
        m_interface->GetManager(SeededUuid(0), [&](const ManagerPtr& m) { manager = m; });
        Last().callback(Response(7, c.replyValue), qvclientbase::BCommandCallback::OK);
        ASSERT_TRUE(manager);
        EXPECT_FALSE(*manager);
    }

    std::optional<std::vector<PropertyPtr>> properties;
    m_interface->GetPropertiesOfType("t", [&](const std::vector<PropertyPtr>& list) { properties = list; });
    const std::string record =
        qvstandin::EncodeMDv2PropertyRecord(qvstandin::EncodeMDv2Property({"", "t", "", ""}), UuidBytes(0x30));
    // The second item is a single byte, which is no complete command. It is null in its place and
    // does not spoil the good record before it.
    Last().callback(Response(10, qvstandin::EncodeMDv2List({record, "\x01"})), qvclientbase::BCommandCallback::OK);
    ASSERT_TRUE(properties);
    ASSERT_EQ(properties->size(), 2u);
    ASSERT_TRUE((*properties)[0]);
    EXPECT_EQ((*properties)[0]->GetType(), "t");
    EXPECT_EQ(*(*properties)[0]->GetAttachedId(), SeededUuid(0x30));
    EXPECT_FALSE((*properties)[1]);

    // A list whose last length runs past the end reads as no list.
    properties.reset();
    m_interface->GetProperties([&](const std::vector<PropertyPtr>& list) { properties = list; });
    // The length reads as 5 and only one byte follows. Here the list itself is damaged and not
    // just one item, so all of it is dropped.
    Last().callback(Response(11, std::string("\x05\x00\x00\x00\x01", 5)), qvclientbase::BCommandCallback::OK);
    ASSERT_TRUE(properties);
    EXPECT_TRUE(properties->empty());
}

// A manager message as the peer writes it, with a thumbprint of the given
// length.
std::string ManagerMessage(const std::vector<std::string>& rights, std::size_t thumbprintLength = 32)
{
    qvstandin::MDv2ManagerMessage message;
    message.managerId = "00112233-4455-6677-8899-aabbccddeeff";
    // The thumbprint serves as filler: its length changes the size of the message without touching
    // the rights.
    message.keyThumbprint = std::string(thumbprintLength, '\x5A');
    message.rights = rights;
    return qvstandin::EncodeMDv2Manager(message);
}

// A right of `segments` segments and `length` bytes, its first segment
// starting with `tag` so rights of different tags share no node.
std::string Right(const std::string& tag, std::size_t segments, std::size_t length)
{
    // Builds the short form first and then pads the first segment: Right("a", 3, 8) starts as
    // "a/s/s" with 5 bytes and becomes "axxx/s/s". The length must be at least that of the short
    // form, or the unsigned difference wraps around and the string constructor throws.
    std::string right = tag;
    for (std::size_t i = 1; i < segments; ++i)
    {
        right += "/s";
    }
    right.insert(tag.size(), std::string(length - right.size(), 'x'));
    return right;
}

// Rights of one manager whose segments total `segments` (a multiple of
// 256 plus a rest), no two sharing a node.
std::vector<std::string> RightsOfSegments(const std::string& tag, std::size_t segments)
{
    std::vector<std::string> rights;
    // Takes the deepest right allowed until the remainder is smaller. With a limit of 256, a total
    // of 600 becomes rights of 256, 256 and 88 segments. The index in the first segment keeps them
    // apart.
    for (std::size_t i = 0; segments > 0; ++i)
    {
        const std::size_t take = std::min<std::size_t>(segments, MDv2::RightsSet::kMaxNameSegments);
        // Four bytes per segment leave room for the tag as long as tag, "r" and index together
        // have at most 2 * take + 2 characters. For a last right of one segment that means four,
        // as in "mr16".
        rights.push_back(Right(tag + "r" + std::to_string(i), take, 4 * take));
        segments -= take;
    }
    return rights;
}

// A manager message of exactly `size` bytes, made so by its thumbprint.
std::string ManagerMessageOfSize(std::size_t size)
{
    // A first message measures what surrounds the thumbprint, and a second one fills the rest
    // exactly. The size must be above 64, and both thumbprint lengths must need equally many bytes
    // for their length field, or the result would miss the wanted size.
    const std::size_t overhead = ManagerMessage({"manager/*"}, size - 64).size() - (size - 64);
    return ManagerMessage({"manager/*"}, size - overhead);
}

TEST_F(MDv2ManagerRequests, HostileManagerRepliesAreRefusedWithoutBeingBuilt)
{
    // The test goes on all the same: refusal and acceptance are still checked, while the peak
    // stays 0 and the comparison with the ceiling always holds.
    if (!HeapGrowthMeter::Available())
    {
        std::cout << "no sanitizer allocator hooks: the heap's growth is not checked\n";
    }
    // Far below what building any of these replies took before they were
    // refused (a mebibyte of "/" was a million tree nodes), far above the
    // work of refusing them.
    constexpr std::size_t kHeapCeiling = 96u << 20;
    using MDv2::DeviceManager;
    // 2^20 slashes separate 2^20 + 1 empty segments, so a message of little more than a mebibyte
    // asks for more than a million of them.
    const std::string slashes(1u << 20, '/');

    // Function 7: one manager, refused as no manager at all.
    struct One
    {
        const char* name;
        std::string manager;
        bool accepted;
    };
    // The limits on depth, length, total segments and message size are tried from both sides: one
    // step beyond must be refused, and the greatest value itself must pass, so a limit that moves
    // by one in either direction shows up here.
    const std::vector<One> ones = {
        {"a right of a mebibyte of \"/\"", ManagerMessage({slashes}), false},
        {"a right one segment too deep", ManagerMessage({Right("a", MDv2::RightsSet::kMaxNameSegments + 1, 1024)}),
         false},
        {"a right one byte too long", ManagerMessage({Right("a", 2, MDv2::RightsSet::kMaxNameLength + 1)}), false},
        {"rights one segment too many together",
         ManagerMessage(RightsOfSegments("m", DeviceManager::kMaxRightsSegments + 1)), false},
        {"a message one byte too large", ManagerMessageOfSize(DeviceManager::kMaxMessageBytes + 1), false},
        {"rights at every bound",
         ManagerMessage({Right("a", MDv2::RightsSet::kMaxNameSegments, MDv2::RightsSet::kMaxNameLength),
                         Right("b", MDv2::RightsSet::kMaxNameSegments, MDv2::RightsSet::kMaxNameLength)}),
         true},
        {"rights of the most segments together",
         ManagerMessage(RightsOfSegments("m", DeviceManager::kMaxRightsSegments)), true},
        {"a message of the largest size", ManagerMessageOfSize(DeviceManager::kMaxMessageBytes), true},
    };
    for (const One& c : ones)
    {
        SCOPED_TRACE(c.name);
        std::optional<ManagerPtr> manager;
        m_interface->GetManager(SeededUuid(0), [&](const ManagerPtr& m) { manager = m; });
        // Request and response are copied and built before the meter starts, so the peak holds
        // only what handling the reply takes.
        const auto request = Last();
        const BCommand response = Response(7, c.manager);
        // Declared outside the block so that it outlives the meter. The meter is gone before the
        // assertions run, and their own allocations are not counted.
        std::size_t peak = 0;
        {
            const HeapGrowthMeter meter;
            request.callback(response, qvclientbase::BCommandCallback::OK);
            peak = meter.Peak();
        }
        // A refused manager is still delivered, as a null pointer; a missing value would mean that
        // the callback was never called.
        ASSERT_TRUE(manager);
        EXPECT_EQ(*manager != nullptr, c.accepted);
        // Accepted managers are really built and may take the memory they need, so the ceiling
        // applies to refusals alone.
        if (!c.accepted)
        {
            EXPECT_LT(peak, kHeapCeiling);
        }
    }
    // What was accepted at the bounds works as any manager.
    {
        const auto manager = DeviceManager::Parse(
            qvstd::ByteArray::FromString(ManagerMessage(RightsOfSegments("m", DeviceManager::kMaxRightsSegments))));
        ASSERT_TRUE(manager);
        // The quotient is exact only while the total limit is a multiple of the depth limit.
        // Otherwise RightsOfSegments() would add one more right for the rest.
        EXPECT_EQ(manager->GetRights().size(), DeviceManager::kMaxRightsSegments / MDv2::RightsSet::kMaxNameSegments);
        EXPECT_TRUE(manager->HasRight(manager->GetRights().back()));
    }

    // Function 8: a list beyond its bounds reads as no list; a manager
    // beyond its own is a null element in its place.
    const std::string good = ManagerMessage({"property/policy/*", "manager/unassign"});
    // A realistic manager: sixteen rights of four segments.
    std::vector<std::string> realisticRights;
    for (int i = 0; i < 16; ++i)
    {
        realisticRights.push_back("property/policy" + std::to_string(i) + "/x/*");
    }
    const std::string realistic = ManagerMessage(realisticRights);
    const std::vector<std::string> mostListed(DeviceManager::kMaxListed, realistic);
    std::vector<std::string> overListed = mostListed;
    // An empty item is a valid manager without rights. It adds one to the count and nothing to the
    // total of segments, so only the limit on the count can refuse this list.
    overListed.push_back(std::string());
    // The number of managers with full rights that use up the total allowed for a list. Each gets
    // its own tag, and one further right of a single segment then goes beyond the total.
    const std::size_t fullManagers = DeviceManager::kMaxListedRightsSegments / DeviceManager::kMaxRightsSegments;
    std::vector<std::string> fullList;
    for (std::size_t i = 0; i < fullManagers; ++i)
    {
        fullList.push_back(
            ManagerMessage(RightsOfSegments("m" + std::to_string(i), DeviceManager::kMaxRightsSegments)));
    }
    // The expectation has two parts because a list can fail as a whole (read is -1) or in one
    // element (nullAt gives its place).
    struct List
    {
        const char* name;
        std::string reply;
        // Managers read, -1 for none; and which of them is null.
        long read;
        long nullAt;
    };
    // Encoded lists can be joined with + because a list is just its items one after another, with
    // no count in front. For the same reason four zero bytes are a complete empty item, and 16 MiB
    // of zeros hold 4194304 of them.
    const std::vector<List> lists = {
        {"one empty item more than the most",
         qvstandin::EncodeMDv2List(std::vector<std::string>(DeviceManager::kMaxListed + 1, std::string())), -1, -1},
        // Sixteen mebibytes of zeros: four million items of length 0.
        {"empty items in bulk", std::string(16u << 20, '\0'), -1, -1},
        {"one realistic manager more than the most", qvstandin::EncodeMDv2List(overListed), -1, -1},
        {"rights of one segment more than the most together",
         qvstandin::EncodeMDv2List(fullList) + qvstandin::EncodeMDv2List({ManagerMessage({"x"})}), -1, -1},
        {"a manager with a right of a mebibyte of \"/\" among good ones",
         qvstandin::EncodeMDv2List({good, ManagerMessage({slashes}), good}), 3, 1},
        {"the most realistic managers", qvstandin::EncodeMDv2List(mostListed),
         static_cast<long>(DeviceManager::kMaxListed), -1},
        {"the most managers with the most rights", qvstandin::EncodeMDv2List(fullList), static_cast<long>(fullManagers),
         -1},
    };
    for (const List& c : lists)
    {
        SCOPED_TRACE(c.name);
        std::optional<std::vector<ManagerPtr>> all;
        m_interface->GetManagers([&](const std::vector<ManagerPtr>& managers) { all = managers; });
        const auto request = Last();
        const BCommand response = Response(8, c.reply);
        std::size_t peak = 0;
        {
            const HeapGrowthMeter meter;
            request.callback(response, qvclientbase::BCommandCallback::OK);
            peak = meter.Peak();
        }
        ASSERT_TRUE(all);
        if (c.read < 0)
        {
            // The callback gets an empty list, not a shortened one: nothing read before the limit
            // was reached is handed over.
            EXPECT_TRUE(all->empty()) << all->size();
            EXPECT_LT(peak, kHeapCeiling);
            continue;
        }
        ASSERT_EQ(all->size(), static_cast<std::size_t>(c.read));
        for (std::size_t i = 0; i < all->size(); ++i)
        {
            // Checked in both directions: the element at nullAt must be null and the others must
            // not be. With -1 no index matches, so every element has to be there.
            EXPECT_EQ((*all)[i] == nullptr, static_cast<long>(i) == c.nullAt) << i;
        }
    }
}

TEST_F(MDv2ManagerRequests, PropertyListsBeyondTheirBoundAreRefusedWithoutBeingBuilt)
{
    // 96 MiB, the same ceiling as for managers. It has to stay above what refusing a 16 MiB reply
    // takes and below what building its items would take.
    constexpr std::size_t kHeapCeiling = 96u << 20;
    using MDv2::DeviceProperty;
    const std::string record =
        qvstandin::EncodeMDv2PropertyRecord(qvstandin::EncodeMDv2Property({"", "t", "", ""}), UuidBytes(0x30));
    // The smallest record there is: a command with nothing in it.
    const std::string minimal = qvstandin::EncodeMDv2PropertyRecord("", std::nullopt);
    struct List
    {
        const char* name;
        std::string reply;
        // Properties read, -1 for none.
        long read;
    };
    // The 4 added to the size of a minimal record is the length in front of each item, so the
    // number of items is chosen to make the whole reply just about 16 MiB.
    const std::vector<List> lists = {
        {"one record more than the most",
         qvstandin::EncodeMDv2List(std::vector<std::string>(DeviceProperty::kMaxListed + 1, record)), -1},
        {"minimal records in bulk",
         qvstandin::EncodeMDv2List(std::vector<std::string>((16u << 20) / (minimal.size() + 4), minimal)), -1},
        // Sixteen mebibytes of zeros: four million items of length 0.
        {"empty items in bulk", std::string(16u << 20, '\0'), -1},
        {"the most records", qvstandin::EncodeMDv2List(std::vector<std::string>(DeviceProperty::kMaxListed, record)),
         static_cast<long>(DeviceProperty::kMaxListed)},
    };
    // Functions 10 and 11 are separate requests that both answer with a property list, so the
    // limit has to hold on each of the two ways.
    for (const std::uint32_t function : {10u, 11u})
    {
        for (const List& c : lists)
        {
            SCOPED_TRACE(std::string(c.name) + ", function " + std::to_string(function));
            std::optional<std::vector<PropertyPtr>> properties;
            // Captures by reference, which works because the callback is called further down in
            // the same pass of the loop, while `properties` still exists.
            const auto deliver = [&](const std::vector<PropertyPtr>& list) { properties = list; };
            if (function == 10)
            {
                m_interface->GetPropertiesOfType("t", deliver);
            }
            else
            {
                m_interface->GetProperties(deliver);
            }
            const auto request = Last();
            const BCommand response = Response(function, c.reply);
            std::size_t peak = 0;
            {
                const HeapGrowthMeter meter;
                request.callback(response, qvclientbase::BCommandCallback::OK);
                peak = meter.Peak();
            }
            ASSERT_TRUE(properties);
            if (c.read < 0)
            {
                EXPECT_TRUE(properties->empty()) << properties->size();
                EXPECT_LT(peak, kHeapCeiling);
                continue;
            }
            ASSERT_EQ(properties->size(), static_cast<std::size_t>(c.read));
            // The last element is looked at to show that a list of the greatest length was read
            // through to its end.
            EXPECT_EQ(properties->back()->GetType(), "t");
        }
    }
}

// ---- over a real IPC link to the stand-in main daemon -------------------------------

class MDv2ManagersLoopback : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping ends SetUp() here, but TearDown() still runs. Everything created below may
        // therefore be missing there.
        if (geteuid() != 0)
        {
            GTEST_SKIP() << "the peer check needs a root-owned stand-in";
        }
        m_daemon = std::make_unique<qvstandin::StandinMainDaemon>();
        qvstandin::ScriptRegistration(*m_daemon);
        qvstandin::ScriptDisconnectClosesLink(*m_daemon);
        qvstandin::ScriptMDv2(*m_daemon, [this](std::uint32_t function, const BCommand&) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // The reply starts without a value, and the functions below fill one in. The value is
            // prepared even when the kind says to refuse or ignore; the kind alone decides what
            // becomes of the request.
            qvstandin::MDv2Reply reply{m_kind, std::nullopt};
            if (function == 7)
            {
                reply.replyValue = qvstandin::EncodeMDv2Manager(m_manager);
            }
            else if (function == 8)
            {
                reply.replyValue = qvstandin::EncodeMDv2List({qvstandin::EncodeMDv2Manager(m_manager)});
            }
            else if (function == 9)
            {
                reply.replyValue = m_propertyRecord;
            }
            else if (function == 10 || function == 11)
            {
                // The record is listed twice, so a correctly read answer has two elements and
                // cannot be mistaken for that of a single property.
                reply.replyValue = qvstandin::EncodeMDv2List({m_propertyRecord, m_propertyRecord});
            }
            return reply;
        });

        qvinterprocessbase::InterProcessBase::Options options;
        // Timers fire only when a test tells them to, so the timeout of three minutes can be
        // tested without waiting for it.
        options.timerFactory = m_timers;
        options.peerValidator = std::make_shared<qvinterprocessbase::ProcNetPeerValidator>("/proc", 0);
        options.shutdownState = std::make_shared<qvinterprocessbase::IpcShutdownState>();
        m_client = qvtesting::TestInterProcessClient::Create(std::move(options));
        m_client->SetReadyToProcessCommands(true);
        auto settings = std::make_shared<qvinterprocessbase::IpcSettings>(
            m_daemon->Port(), false, false, qvinterprocessbase::IpcAuthSettings::Defaults());
        // Connecting blocks, so it runs on a thread of its own, and the wait below can fail after
        // ten seconds instead of hanging. The future is shared because it is read here and waited
        // for again in TearDown(); a plain one would be invalid after get().
        m_connect = std::async(std::launch::async, [client = m_client, settings] {
                        return client->ConnectToOtherProcess(std::nullopt, true, true, settings);
                    }).share();
        ASSERT_EQ(m_connect.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(m_connect.get(), qvinterprocessbase::InterProcessBase::kConnectSucceeded);
        // The facade is handed a weak pointer, so the reference that keeps the client alive is the
        // fixture's own.
        const std::weak_ptr<qvinterprocessbase::IInterProcessBase> ipc = m_client;
        m_interface =
            MDv2::InterProcess::ManagedDeviceInterfaceIpc::Create(std::make_shared<MDv2::ManagedDeviceIpcFacade>(ipc));

        // These members are filled after connecting but before a test can send its first request,
        // and they are not changed afterwards. A test that wants other contents must set them
        // under the mutex, as the script reads them on its thread.
        m_manager.managerId = "{00112233-4455-6677-8899-aabbccddeeff}";
        m_manager.keyThumbprint = std::string("\x01\x02\x03", 3);
        m_manager.rights = {"manager/*", "property/policy/*"};
        // No attached id is given, so the properties read from this record must report it as
        // unset.
        m_propertyRecord = qvstandin::EncodeMDv2PropertyRecord(
            qvstandin::EncodeMDv2Property(
                {"00112233-4455-6677-8899-aabbccddeeff", "rm-monitoring-policy", "type.example/policy", "\x08\x01"}),
            std::nullopt);
    }

    void TearDown() override
    {
        m_interface.reset();
        // Null when SetUp() skipped the test or failed before it made the client.
        if (m_client)
        {
            // Comes before the wait below, which has no time limit of its own. It matters when
            // SetUp() gave up after ten seconds and the connecting thread is still at work.
            m_client->GetConnectedEvent().Notify(qvinterprocessbase::InterProcessBase::kConnectedEventGivenUp, true);
            // The future is empty if SetUp() ended before starting the connection, and waiting on
            // an empty future is undefined.
            if (m_connect.valid())
            {
                m_connect.wait();
            }
            m_client->ShutDown(qvinterprocessbase::UserEnd, false);
            m_timers->RunCancelled();
        }
        // The stand-in's thread runs the script, which reads the members
        // below: it is joined before they go.
        m_daemon.reset();
    }

    void SetKind(qvstandin::MDv2Reply::Kind kind)
    {
        // Takes the same mutex as the script. Requests sent after this call are answered with the
        // new kind.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_kind = kind;
    }

    // Fires the three-minute timer of the one request sent since `before`.
    std::size_t FireRequestTimer(const std::vector<std::shared_ptr<qvtesting::ManualTimer>>& before)
    {
        // Three conditions pick the timer: it was not there before the request, it is still
        // pending, and it runs for 180 seconds. Other timers of the connection are left alone.
        // Returning the number lets the caller insist that exactly one was fired.
        std::size_t fired = 0;
        for (const auto& timer : m_timers->LiveTimers())
        {
            if (std::find(before.begin(), before.end(), timer) == before.end() && timer->IsPending() &&
                timer->LastDuration() == boost::posix_time::seconds(180))
            {
                fired += timer->Fire() ? 1 : 0;
            }
        }
        return fired;
    }

    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    std::unique_ptr<qvstandin::StandinMainDaemon> m_daemon;
    std::shared_ptr<qvtesting::TestInterProcessClient> m_client;
    std::shared_future<std::int32_t> m_connect;
    std::shared_ptr<MDv2::InterProcess::ManagedDeviceInterfaceIpc> m_interface;
    std::mutex m_mutex;
    qvstandin::MDv2Reply::Kind m_kind = qvstandin::MDv2Reply::Kind::Answer;
    qvstandin::MDv2ManagerMessage m_manager;
    std::string m_propertyRecord;
};

TEST_F(MDv2ManagersLoopback, AnsweredRequestsDeliverManagersAndProperties)
{
    // A callback must be copyable and a promise is not, so the promise is held by a shared
    // pointer. The callback's own reference also keeps it alive if an assertion ends the test
    // before the answer arrives.
    auto manager = std::make_shared<std::promise<ManagerPtr>>();
    // Four requests go out before any answer is awaited, so the replies also have to find their
    // way to the right callbacks.
    m_interface->GetManager(SeededUuid(0), [manager](const ManagerPtr& m) { manager->set_value(m); });
    auto managers = std::make_shared<std::promise<std::vector<ManagerPtr>>>();
    m_interface->GetManagers([managers](const std::vector<ManagerPtr>& m) { managers->set_value(m); });
    auto property = std::make_shared<std::promise<PropertyPtr>>();
    m_interface->GetProperty(SeededUuid(0), [property](const PropertyPtr& p) { property->set_value(p); });
    auto ofType = std::make_shared<std::promise<std::vector<PropertyPtr>>>();
    m_interface->GetPropertiesOfType("rm-monitoring-policy",
                                     [ofType](const std::vector<PropertyPtr>& p) { ofType->set_value(p); });

    // Taking the future only now is fine even if the answer is already there, since the promise
    // keeps the value.
    auto managerFuture = manager->get_future();
    ASSERT_EQ(managerFuture.wait_for(10s), std::future_status::ready);
    const ManagerPtr one = managerFuture.get();
    ASSERT_TRUE(one);
    const boost::uuids::uuid id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(one->GetId(), id);
    EXPECT_EQ(HexOf(one->GetKeyThumbprint().second), "01 02 03 ");
    EXPECT_FALSE(one->HasRight("manager/unassign"));
    EXPECT_TRUE(one->HasRight("property/policy/rm-monitoring-policy"));

    auto managersFuture = managers->get_future();
    ASSERT_EQ(managersFuture.wait_for(10s), std::future_status::ready);
    const auto list = managersFuture.get();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(list[0]);
    EXPECT_TRUE(list[0]->HasRight("manager/unassign"));
    // The hashes agree although the rights are withheld in one of the two, because the hash covers
    // the message and not that mark.
    EXPECT_EQ(list[0]->GetHash(), one->GetHash());

    auto propertyFuture = property->get_future();
    ASSERT_EQ(propertyFuture.wait_for(10s), std::future_status::ready);
    const PropertyPtr single = propertyFuture.get();
    ASSERT_TRUE(single);
    EXPECT_EQ(single->GetId(), id);
    EXPECT_EQ(single->GetType(), "rm-monitoring-policy");
    EXPECT_EQ(single->GetData().type_url(), "type.example/policy");
    EXPECT_FALSE(single->GetAttachedId());
    EXPECT_EQ(HexOf(single->Serialize()), HexOf(m_propertyRecord));

    auto ofTypeFuture = ofType->get_future();
    ASSERT_EQ(ofTypeFuture.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ofTypeFuture.get().size(), 2u);
    const auto request = m_daemon->WaitForCommand(qvstandin::IsMDv2Request(10));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->GetParamUtf8String(100).second, "rm-monitoring-policy");
}

TEST_F(MDv2ManagersLoopback, RefusedAndTimedOutRequestsDeliverTheDefault)
{
    {
        SCOPED_TRACE("refused");
        // Set before the requests go out, since the script looks at the kind when a request
        // reaches it.
        SetKind(qvstandin::MDv2Reply::Kind::Refuse);
        qvtesting::CapturingLogSink log;
        auto manager = std::make_shared<std::promise<ManagerPtr>>();
        m_interface->GetManager(SeededUuid(0), [manager](const ManagerPtr& m) { manager->set_value(m); });
        auto properties = std::make_shared<std::promise<std::vector<PropertyPtr>>>();
        m_interface->GetProperties([properties](const std::vector<PropertyPtr>& p) { properties->set_value(p); });
        auto managerFuture = manager->get_future();
        auto propertiesFuture = properties->get_future();
        ASSERT_EQ(managerFuture.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(propertiesFuture.wait_for(10s), std::future_status::ready);
        // A refusal still completes both requests, each with the empty value of its type: a null
        // manager and a list without elements.
        EXPECT_FALSE(managerFuture.get());
        EXPECT_TRUE(propertiesFuture.get().empty());
        // Two requests were refused and each accounts for one line, so the total must be 2. Other
        // lines in the log are ignored.
        std::size_t lines = 0;
        for (const std::wstring& text : log.Texts())
        {
            lines += text.find(L"Received invalid response command: CC=0 CT=0") != std::wstring::npos ? 1 : 0;
        }
        EXPECT_EQ(lines, 2u);
    }
    {
        SCOPED_TRACE("timed out");
        SetKind(qvstandin::MDv2Reply::Kind::Ignore);
        // Noted before the request is sent; timers that appear afterwards can then be told from
        // those the connection already had.
        const auto before = m_timers->LiveTimers();
        auto managers = std::make_shared<std::promise<std::vector<ManagerPtr>>>();
        m_interface->GetManagers([managers](const std::vector<ManagerPtr>& m) { managers->set_value(m); });
        ASSERT_TRUE(m_daemon->WaitForCommand(qvstandin::IsMDv2Request(8)));
        auto future = managers->get_future();
        // A wait of zero only looks: nothing may have been delivered before the timer fires.
        EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
        EXPECT_EQ(FireRequestTimer(before), 1u);
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        // A timeout ends in the same empty list as a refusal, so a caller needs no separate case
        // for it.
        EXPECT_TRUE(future.get().empty());
    }
}

}  // namespace
