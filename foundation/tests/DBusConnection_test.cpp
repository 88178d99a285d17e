// The D-Bus client against a real dbus-daemon on a private bus, with small
// python3-dbus services as the remote ends.

#include "foundation/qvdbus/Connection.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvdbus/Interface.h"
#include "foundation/qvdbus/SignalFunctor.h"
#include "foundation/qvdbus/SystemBus.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/TestLatch.h"
#include "tests/support/dbus/PrivateBus.h"

namespace
{

using namespace qvdbus;
using qvtesting::PrivateBus;
using qvtesting::TestLatch;
using qvtesting::WaitUntil;

constexpr const char* kEcho = "org.qvtest.Echo";
constexpr const char* kEchoPath = "/org/qvtest/Echo";
// Ten seconds, in the milliseconds that libdbus counts.
constexpr int kTimeout = 10000;

std::string Script(const std::string& name)
{
    return PrivateBus::ServiceDirectory() + "/" + name;
}

// One bus and one echo service for the suite; tests that break the bus
// make their own.
class DBusClient : public ::testing::Test
{
protected:
    // The bus and the service outlive the single test, so state left in the service is seen by
    // later tests. Each test gets a connection of its own in SetUp.
    static void SetUpTestSuite()
    {
        s_bus = new PrivateBus();
        s_echo = s_bus->StartService(Script("echo_service.py"));
    }
    static void TearDownTestSuite()
    {
        delete s_bus;
        s_bus = nullptr;
    }

    // A failed ASSERT in SetUp makes the test framework skip the test body, so the tests can use
    // m_connection without checking it.
    void SetUp() override
    {
        m_connection = Connection::Create();
        ASSERT_TRUE(m_connection);
        ASSERT_TRUE(m_connection->Open(s_bus->Address()));
    }

    Variant Echo(const std::string& method, const VariantList& arguments = {})
    {
        return m_connection->Call(kEcho, kEchoPath, kEcho, method, arguments, kTimeout);
    }

    // The service answers with the signature it received, a bar, and the values with their types.
    // Variant(5) comes back as "i|i:5", and several arguments are separated by semicolons. This
    // shows what arrived at the other end, not what the client believes it sent.
    std::string Describe(const VariantList& arguments) { return VariantCast<std::string>(Echo("Describe", arguments)); }

    static PrivateBus* s_bus;
    static pid_t s_echo;
    std::shared_ptr<Connection> m_connection;
};

PrivateBus* DBusClient::s_bus = nullptr;
pid_t DBusClient::s_echo = -1;

TEST_F(DBusClient, BasicValuesArriveWithTheirTypes)
{
    // Mostly the limits of each type, where a wrong width or sign would show. The lowest int32 is
    // written as -2147483647 - 1 because 2147483648 does not fit an int before the minus is
    // applied. The string is split before its last "e" because that letter is a hex digit and
    // would otherwise be read as part of the escape.
    const struct
    {
        Variant value;
        const char* expected;
    } cases[] = {
        {Variant(true), "b|b:true"},
        {Variant(false), "b|b:false"},
        {Variant(std::uint8_t{255}), "y|y:255"},
        {Variant(std::int16_t{-32768}), "n|n:-32768"},
        {Variant(std::uint16_t{65535}), "q|q:65535"},
        {Variant(std::int32_t{-2147483647 - 1}), "i|i:-2147483648"},
        {Variant(std::uint32_t{4294967295u}), "u|u:4294967295"},
        {Variant(std::int64_t{-9000000000000000000}), "x|x:-9000000000000000000"},
        {Variant(std::uint64_t{18446744073709551615u}), "t|t:18446744073709551615"},
        {Variant(-0.125), "d|d:-0.125"},
        {Variant("gr\xc3\xbc\xc3\x9f"
                 "e"),
         "s|s:gr\xc3\xbc\xc3\x9f"
         "e"},
        {Variant(""), "s|s:"},
        {Variant(ObjectPath("/org/qvtest/x")), "o|o:/org/qvtest/x"},
        {Variant(Signature("a{sv}")), "g|g:a{sv}"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Describe({c.value}), c.expected);
    }
    EXPECT_EQ(Describe({}), "|");
    EXPECT_EQ(Describe({Variant(1), Variant("two")}), "is|i:1;s:two");
}

TEST_F(DBusClient, ContainersArriveAsWritten)
{
    // The second constructor argument chooses the D-Bus type under which the held value is
    // written. The same kind of list goes out as an array with TypeArray and as a structure with
    // TypeStruct.
    const Variant strings(VariantList{Variant("a"), Variant("b")}, TypeArray);
    // The values have three different types, which a D-Bus dictionary can carry only inside
    // variants, hence a{sv}. The expected text has the keys in sorted order: count, list, name.
    const VariantMap properties{
        {"name", Variant("x")}, {"count", Variant(std::uint32_t{3})}, {"list", Variant(strings, TypeArray)}};
    // Each entry is wrapped twice: the inner Variant holds the pair, the outer one marks it as a
    // dictionary entry. Written this way the values keep their own type, so the signature is a{si}
    // and not the a{sv} that TypeDictionary gives.
    const Variant entries(VariantList{Variant(Variant(VariantPair("k1", Variant(1))), TypeDictEntry),
                                      Variant(Variant(VariantPair("k2", Variant(2))), TypeDictEntry)},
                          TypeArray);
    // The name labels a failing case in the output. In the "variant of a list" case the list
    // carries no type of its own and is written as an array, "ai".
    const struct
    {
        const char* name;
        Variant value;
        const char* expected;
    } cases[] = {
        {"array of strings", strings, "as|as[s:a,s:b]"},
        {"structure", Variant(VariantList{Variant(7), Variant("seven")}, TypeStruct), "(is)|(i:7,s:seven)"},
        {"a{sv}: every value inside a variant", Variant(Variant(properties), TypeDictionary),
         "a{sv}|a{sv}[s:count=u:3,s:list=as[s:a,s:b],s:name=s:x]"},
        {"empty dictionary", Variant(Variant(VariantMap{}), TypeDictionary), "a{sv}|a{sv}[]"},
        {"array of entries", entries, "a{si}|a{si}[s:k1=i:1,s:k2=i:2]"},
        {"variant", Variant(Variant(std::int16_t{4}), TypeVariant), "v|v<n:4>"},
        {"variant of a list", Variant(Variant(VariantList{Variant(1), Variant(2)}), TypeVariant), "v|v<ai[i:1,i:2]>"},
        {"array of arrays", Variant(VariantList{strings, strings}, TypeArray), "aas|aas[as[s:a,s:b],as[s:a,s:b]]"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Describe({c.value}), c.expected) << c.name;
    }
}

TEST_F(DBusClient, ADescriptorArgumentIsPassed)
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The service reports just the type, because a descriptor gets a new number in the receiving
    // process. The test still owns its descriptor after the call and closes it.
    EXPECT_EQ(Describe({Variant(Variant(fd), TypeUnixFd)}), "h|h");
    ::close(fd);
}

TEST_F(DBusClient, ValuesThatCannotBeWrittenAreRefusedWithoutEndingTheProcess)
{
    qvtesting::CapturingLogSink sink;
    // Each case names the log line its refusal must leave. Invalid UTF-8, a relative path or a
    // stray dictionary entry breaks a precondition of libdbus, which may answer by aborting the
    // process, so the client has to notice these before it hands them over.
    const struct
    {
        const char* name;
        Variant value;
        const wchar_t* line;
    } cases[] = {
        {"empty array", Variant(Variant(VariantList{}), TypeArray), L"Got an empty array."},
        {"mixed array", Variant(VariantList{Variant(1), Variant("b")}, TypeArray),
         L"All elements of an Array need to be of the same type."},
        {"nothing", Variant(), L"qvdbus::ConnectionError: Received a (18)"},
        {"invalid UTF-8", Variant(std::string("bad \xff")), L"cannot be written"},
        {"invalid path", Variant(ObjectPath("relative/path")), L"cannot be written"},
        {"entry outside an array", Variant(Variant(VariantPair("k", Variant(1))), TypeDictEntry), L"cannot be written"},
    };
    for (const auto& c : cases)
    {
        // Without this, a line logged by an earlier case could satisfy the checks of this one.
        sink.Clear();
        // The bad value comes second, after a good one, so the refusal happens when the message is
        // already partly written.
        EXPECT_THROW(Describe({Variant(1), c.value}), MethodCallError) << c.name;
        EXPECT_TRUE(sink.Contains(300, c.line)) << c.name << "\n" << sink.Dump();
        EXPECT_TRUE(sink.Contains(300, L"qvdbus::Connection::Call: Unable to append arguments.")) << c.name;
    }
    // Here the chosen type contradicts the held value, a string sent as a number and a number sent
    // as a dictionary. That ends in the exceptions of the value access and not in a
    // MethodCallError.
    EXPECT_THROW(Describe({Variant(Variant("x"), TypeUInt32)}), std::bad_variant_access);
    EXPECT_THROW(Describe({Variant(Variant(1), TypeDictionary)}), BadVariantCastException);
    // The connection still works.
    EXPECT_EQ(Describe({Variant(1)}), "i|i:1");
}

TEST_F(DBusClient, ReadValuesFlattenVariants)
{
    const auto value = [&](const char* name) { return Echo("Value", {Variant(name)}); };
    EXPECT_EQ(VariantCast<bool>(value("bool")), true);
    // The type index is that of the content: a value that travelled inside a variant reads as the
    // plain value, with no variant layer left to unwrap.
    EXPECT_EQ(value("bool").GetTypeIndex(), TypeBoolean);
    EXPECT_EQ(VariantCast<std::uint8_t>(value("byte")), 200);
    EXPECT_EQ(VariantCast<std::int16_t>(value("int16")), -300);
    EXPECT_EQ(VariantCast<std::uint16_t>(value("uint16")), 60000);
    EXPECT_EQ(VariantCast<std::int32_t>(value("int32")), -70000);
    EXPECT_EQ(VariantCast<std::uint32_t>(value("uint32")), 4000000000u);
    EXPECT_EQ(VariantCast<std::int64_t>(value("int64")), -5000000000);
    EXPECT_EQ(VariantCast<std::uint64_t>(value("uint64")), 18000000000000000000u);
    EXPECT_EQ(VariantCast<double>(value("double")), 2.5);
    EXPECT_EQ(VariantCast<std::string>(value("string")),
              "gr\xc3\xbc\xc3\x9f"
              "e");
    EXPECT_EQ(VariantCast<ObjectPath>(value("path")), "/org/qvtest/Thing");
    EXPECT_EQ(VariantCast<Signature>(value("signature")), "a{sv}");

    const Variant strings = value("strings");
    EXPECT_EQ(strings.GetTypeIndex(), 12);
    ASSERT_EQ(VariantCast<VariantList>(strings).size(), 3u);
    EXPECT_EQ(VariantCast<std::string>(VariantCast<VariantList>(strings)[2]), "c");

    const Variant structure = value("struct");
    // The same index as for the array above. A structure that was read is a list too, and its type
    // index does not tell the two apart.
    EXPECT_EQ(structure.GetTypeIndex(), 12);
    EXPECT_EQ(VariantCast<std::int32_t>(VariantCast<VariantList>(structure)[0]), 7);

    const Variant dict = value("dict");
    EXPECT_EQ(dict.GetTypeIndex(), 14);
    const VariantMap& map = VariantCast<VariantMap>(dict);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(VariantCast<std::int32_t>(map.at("one")), 1);
    EXPECT_EQ(VariantCast<std::string>(map.at("two")), "2");
    EXPECT_EQ(VariantCast<std::uint32_t>(VariantCast<VariantList>(map.at("list"))[0]), 3u);

    EXPECT_TRUE(VariantCast<VariantMap>(value("emptydict")).empty());
    // Keys that are not text have no place in the value model: skipped.
    EXPECT_TRUE(VariantCast<VariantMap>(value("intkeys")).empty());
}

TEST_F(DBusClient, AByteArrayArrivesAsItsBytes)
{
    // Byte arrays are held as one string while their type still says array, also when they are
    // empty. The last size, 4 MiB, is 4194304 elements, far more than the 100000 at which other
    // values are refused, so that limit must not apply to bytes.
    for (const std::uint32_t count : {0u, 1u, 300u, 4u * 1024 * 1024})
    {
        const Variant bytes = Echo("Bytes", {Variant(count)});
        EXPECT_EQ(bytes.GetTypeIndex(), TypeArray) << count;
        EXPECT_EQ(bytes.GetTypeCode(), 'a') << count;
        ASSERT_EQ(bytes.GetKindIndex(), TypeString) << count;
        const std::string& held = VariantCast<std::string>(bytes);
        ASSERT_EQ(held.size(), count);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < held.size(); ++i)
        {
            // Byte i is expected to be i modulo 251, so index 250 holds 250 and index 251 holds 0.
            // Since 251 does not divide a power of two, a block moved by 256 or 4096 bytes shows
            // up. The cast is needed where char is signed, as 200 would compare as -56.
            wrong += static_cast<std::uint8_t>(held[i]) == i % 251 ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u) << count;
    }
}

TEST_F(DBusClient, AValueOfTooManyElementsIsTheEmptyValue)
{
    qvtesting::CapturingLogSink sink;
    const Variant some = Echo("Ints", {Variant(std::uint32_t{1000})});
    ASSERT_EQ(VariantCast<VariantList>(some).size(), 1000u);
    EXPECT_EQ(VariantCast<std::int32_t>(VariantCast<VariantList>(some)[999]), 999);
    // Ten times the limit. The call itself succeeds and the whole value becomes the empty one; it
    // is not cut to the first 100000 elements.
    const Variant many = Echo("Ints", {Variant(std::uint32_t{1000000})});
    EXPECT_EQ(many.GetTypeIndex(), TypeInvalid);
    EXPECT_TRUE(sink.Contains(300, L"DBus: a value of more than 100000 elements is not read")) << sink.Dump();
}

TEST_F(DBusClient, AnAnswerWithoutValuesIsTheEmptyValue)
{
    const Variant nothing = Echo("Nothing");
    // The same index that the log shows as "Received a (18)" when a caller tries to send an empty
    // Variant: it can be received as "no answer value", but not sent.
    EXPECT_EQ(nothing.GetTypeIndex(), 18);
    EXPECT_EQ(nothing.GetTypeCode(), '\0');
}

TEST_F(DBusClient, AReceivedDescriptorLivesAsLongAsItsValue)
{
    // Keeps the bare number beyond the life of the value, so that the descriptor can be probed
    // after the block.
    int fd = -1;
    {
        const Variant received = Echo("Fd");
        EXPECT_EQ(received.GetTypeIndex(), TypeUnixFd);
        // The type index says what the value is on the bus, the kind index how it is held: a
        // descriptor is held as an int32.
        EXPECT_EQ(received.GetKindIndex(), 4);
        fd = VariantCast<std::int32_t>(received);
        ASSERT_GE(fd, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
        // With a copy around, two values name the same descriptor when the block ends, and it must
        // be closed after that as well.
        const Variant copy = received;
        (void)copy;
    }
    // fcntl fails with -1 on a number that is not open, so this passes only if the descriptor was
    // closed with its values.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the received descriptor leaked";
}

TEST_F(DBusClient, AnErrorAnswerThrowsWithNameMemberAndPath)
{
    try
    {
        Echo("Fail");
        FAIL() << "no exception";
    }
    catch (const MethodCallError& error)
    {
        // The exception carries the error name of the remote side. Its text adds the message in
        // brackets, then interface and member, then the path.
        EXPECT_EQ(error.GetName(), "org.qvtest.Error.Failed");
        EXPECT_EQ(std::string(error.what()),
                  "DBus: 'org.qvtest.Error.Failed' (it failed) when calling 'org.qvtest.Echo.Fail' on "
                  "'/org/qvtest/Echo'");
    }
    EXPECT_THROW(m_connection->Call(kEcho, kEchoPath, kEcho, "NoSuchMethod", {}, kTimeout), MethodCallError);
}

TEST_F(DBusClient, MalformedNamesAreRefusedBeforeLibdbusSeesThem)
{
    qvtesting::CapturingLogSink sink;
    // Each call has exactly one malformed part: a path without a leading slash, a bus name with a
    // blank, a member with a dot. None of them can form a message.
    EXPECT_THROW(m_connection->Call(kEcho, "no-slash", kEcho, "Nothing", {}, kTimeout), MethodCallError);
    EXPECT_THROW(m_connection->Call("bad name", kEchoPath, kEcho, "Nothing", {}, kTimeout), MethodCallError);
    EXPECT_THROW(m_connection->Call(kEcho, kEchoPath, kEcho, "No.thing", {}, kTimeout), MethodCallError);
    EXPECT_TRUE(sink.Contains(300, L"DBus: Unable to create message on no-slash calling org.qvtest.Echo.Nothing"))
        << sink.Dump();
}

TEST_F(DBusClient, BusDaemonMethods)
{
    qvtesting::CapturingLogSink sink;
    const std::vector<std::string> names = m_connection->ListNames();
    EXPECT_NE(std::find(names.begin(), names.end(), kEcho), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), m_connection->GetUniqueName()), names.end());
    // The bus hands out unique names that begin with a colon; names asked for through RequestName
    // cannot begin with one.
    EXPECT_EQ(m_connection->GetUniqueName().front(), ':');

    EXPECT_TRUE(m_connection->RequestName("org.qvtest.Mine"));
    EXPECT_TRUE(m_connection->RequestName("org.qvtest.Mine")) << "already the owner";
    EXPECT_FALSE(m_connection->RequestName(kEcho));
    // In the D-Bus protocol 3 answers a request for a name that another connection owns when the
    // caller does not queue for it; 2 would mean that it was queued. Asking again for a name
    // already owned counts as success above.
    EXPECT_TRUE(sink.Contains(300, L"RequestName: 3 ")) << sink.Dump();

    EXPECT_FALSE(m_connection->StartServiceByName("org.qvtest.NotActivatable"));
    EXPECT_TRUE(sink.Contains(300, L"StartServiceByName: org.qvtest.NotActivatable - ")) << sink.Dump();
    // The bus daemon lists its own name as activatable, so even a bus without service files
    // reports one.
    EXPECT_TRUE(m_connection->ListActivatableNames().size() >= 1u);
}

TEST_F(DBusClient, OpeningFailures)
{
    qvtesting::CapturingLogSink sink;
    auto connection = Connection::Create();
    EXPECT_FALSE(connection->Open("unix:path=/nonexistent/qvtest/bus"));
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_TRUE(sink.Contains(300, L"DBus: unable to open bus unix:path=/nonexistent/qvtest/bus (err=")) << sink.Dump();
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix. Just the prefix is compared, as the rest names the particular error.
    EXPECT_EQ(connection->FormatError(true).rfind("[DBusError: org.freedesktop.DBus.Error.", 0), 0u);
    EXPECT_EQ(connection->FormatError(false),
              "[DBusError: Unknown DBus Error (Possibly the connection or called method is not valid anymore.) ]");
    // A connection that never opened refuses the call with the same exception type as a failed
    // call, so callers need no separate handling.
    EXPECT_THROW(connection->Call(kEcho, kEchoPath, kEcho, "Nothing", {}, 100), MethodCallError);

    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied before the variable is removed, because the pointer from getenv may not be used after
    // unsetenv.
    const std::string keep = saved != nullptr ? saved : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_FALSE(Connection::Create()->ConnectSessionBus());
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was not set before stays unset.
    if (saved != nullptr)
    {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    }

    // A table for a library that does not exist. Create has to return null then, as there are no
    // functions to call through.
    const DBusVTable missing("libqv-no-dbus.so.3");
    EXPECT_FALSE(Connection::Create(missing)) << "no connection without the library";
}

// ---- running connections: watch thread, answer pool, signals ---------------

struct Receiver
{
    // Runs on a delivery thread. The text is stored before the latch counts, so a test that waited
    // for n signals finds at least n texts. The lock is released first, so the woken test does not
    // run into it.
    void OnChanged(const std::string& text)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(text);
        }
        latch.CountUp();
    }
    // Returns a copy, because more signals may be stored while the test compares.
    std::vector<std::string> Texts()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    std::mutex mutex;
    std::vector<std::string> texts;
    TestLatch latch;
};

// Collects the answers of asynchronous calls. Equal positions in values, errors and threads belong
// to the same answer, since one lock covers the three insertions.
struct Answers
{
    // The callback holds a plain pointer to this object, which must therefore outlive each call it
    // was passed to. The tests see to that by waiting on the latch or by letting the holder go
    // first.
    AnswerCallback Callback()
    {
        return [this](const Variant& value, bool isError) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                values.push_back(value);
                errors.push_back(isError);
                threads.push_back(std::this_thread::get_id());
            }
            latch.CountUp();
        };
    }
    std::mutex mutex;
    std::vector<Variant> values;
    std::vector<bool> errors;
    std::vector<std::thread::id> threads;
    TestLatch latch;
};

class DBusSystemBus : public DBusClient
{
protected:
    // Replaces the SetUp of the base and does not call it, so m_connection stays empty here and
    // the helpers Echo and Describe cannot be used. Calls go through m_echo instead.
    void SetUp() override
    {
        m_holder = SystemBus::Create(s_bus->Address());
        ASSERT_TRUE(m_holder->IsConnected());
        m_echo.emplace(m_holder->CreateInterface(kEcho, kEchoPath, kEcho));
    }
    void TearDown() override
    {
        // The interface was made from the holder and calls through its connection, so it goes
        // first.
        m_echo.reset();
        m_holder.reset();
    }

    std::shared_ptr<SystemBus> m_holder;
    std::optional<Interface> m_echo;
};

TEST_F(DBusSystemBus, AsyncAnswersRunOnTheAnswerThreads)
{
    qvtesting::CapturingLogSink sink;
    Answers answers;
    m_echo->CallAsync("Describe", answers.Callback(), {Variant(5)}, kTimeout);
    m_echo->CallAsync("Fail", answers.Callback(), {}, kTimeout);
    ASSERT_TRUE(answers.latch.WaitFor(2));
    // Taken after the wait, not around it: the callbacks need this mutex to store their answers,
    // and holding it while waiting would keep the count from rising.
    const std::lock_guard<std::mutex> lock(answers.mutex);
    ASSERT_EQ(answers.values.size(), 2u);
    // Answers may come in either order.
    for (std::size_t i = 0; i < 2; ++i)
    {
        if (answers.errors[i])
        {
            // For an error answer the value is the message text that the service gave.
            EXPECT_EQ(VariantCast<std::string>(answers.values[i]), "it failed");
        }
        else
        {
            EXPECT_EQ(VariantCast<std::string>(answers.values[i]), "i|i:5");
        }
        EXPECT_NE(answers.threads[i], std::this_thread::get_id());
    }
    // One call must fail and the other succeed. With two answers it is enough that the flags
    // differ, whichever came first.
    EXPECT_NE(answers.errors[0], answers.errors[1]);
    EXPECT_TRUE(sink.Contains(300, L"qvdbus::Connection::HandleAsyncReply: Message Type is of error."));
}

TEST_F(DBusSystemBus, AnAsyncCallTimesOutOnceAndTheLateAnswerIsDropped)
{
    Answers late;
    Answers later;
    // The service is asked to take 400 while the caller waits just 50, so the deadline passes long
    // before the real answer exists.
    m_echo->CallAsync("Slow", late.Callback(), {Variant(std::uint32_t{400})}, 50);
    ASSERT_TRUE(late.latch.WaitFor(1));
    {
        const std::lock_guard<std::mutex> lock(late.mutex);
        EXPECT_TRUE(late.errors[0]);
        // The error made up at the deadline names NoReply, which tells it from an error sent by
        // the service.
        EXPECT_NE(VariantCast<std::string>(late.values[0]).find("NoReply"), std::string::npos);
    }
    // Answered after the first one's real answer came in.
    m_echo->CallAsync("Slow", later.Callback(), {Variant(std::uint32_t{600})}, kTimeout);
    // This call was made after the first deadline and asks for 600 against 400, so its answer
    // follows the first one's whether the service works on them in turn or side by side. Once it
    // is here, the late answer has had its chance to be delivered wrongly.
    ASSERT_TRUE(later.latch.WaitFor(1));
    EXPECT_EQ(late.latch.Count(), 1u) << "the late answer reached the callback";
}

TEST_F(DBusSystemBus, SignalsFromTheOwnerArriveAndSpoofsAreDropped)
{
    auto receiver = std::make_shared<Receiver>();
    // A functor that was attached belongs to the holder's side, which is why nothing here deletes
    // it. If AttachSignal returns false, it remains the caller's.
    auto* functor = new SignalFunctor<Receiver, std::string>(*m_echo, "Changed", receiver, &Receiver::OnChanged);
    ASSERT_TRUE(m_holder->AttachSignal(functor));

    // Another connection sends the same signal, broadcast and straight to us.
    const std::string unique = m_holder->GetConnection()->GetUniqueName();
    // The two forms reach the client by different ways. A broadcast has to pass the match rules on
    // the bus, while a signal addressed to our unique name is delivered whatever the rules say.
    // The client must therefore compare the sender with the owner of the service name itself.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{kEchoPath, kEcho, "Changed", "s", "SessionRemoved-broadcast"},
          std::vector<std::string>{"--to", unique, kEchoPath, kEcho, "Changed", "s", "SessionRemoved-unicast"}})
    {
        const pid_t spoofer = s_bus->StartService(Script("spoofer.py"), arguments);
        // The forged signal has to be on its way before the genuine one, or its absence from the
        // received texts would prove nothing.
        ASSERT_TRUE(s_bus->WaitForOutput(spoofer, "SENT"));
        s_bus->Kill(spoofer);
    }
    m_echo->Call("Emit", {Variant("genuine")}, kTimeout);
    ASSERT_TRUE(receiver->latch.WaitFor(1));
    // One more genuine signal, so anything sent before it has been seen.
    m_echo->Call("Emit", {Variant("second")}, kTimeout);
    ASSERT_TRUE(receiver->latch.WaitFor(2));
    EXPECT_EQ(receiver->Texts(), (std::vector<std::string>{"genuine", "second"}));

    EXPECT_TRUE(m_echo->DetachSignal("Changed", functor));
    qvtesting::CapturingLogSink sink;
    // The subscription is gone already, so a second detach reports false and logs it.
    EXPECT_FALSE(m_echo->DetachSignal("Changed", functor));
    EXPECT_TRUE(sink.Contains(300, L"DBus: unable to detach from signal org.qvtest.Echo.Changed [match]"));
}

TEST_F(DBusSystemBus, AttachWithoutAServiceNameIsRefused)
{
    auto receiver = std::make_shared<Receiver>();
    // The empty service name leaves nobody to compare a sender with, so such a subscription could
    // not tell genuine signals from forged ones.
    const Interface anyone(qvstd::nn<std::shared_ptr<IConnection>>(m_holder->GetConnection()), "", kEchoPath, kEcho);
    auto functor =
        std::make_unique<SignalFunctor<Receiver, std::string>>(anyone, "Changed", receiver, &Receiver::OnChanged);
    // The functor stays in the unique_ptr because a refused attach does not take it over.
    EXPECT_FALSE(m_holder->AttachSignal(functor.get()));
    EXPECT_FALSE(m_holder->AttachSignal(nullptr));
}

TEST_F(DBusSystemBus, ASignalForAGoneOwnerIsNotHandled)
{
    struct Gone
    {
        void On(const std::string&) { ADD_FAILURE() << "called on a gone owner"; }
    };
    // The owner dies at the end of the inner block, so the functor is built on a weak pointer that
    // has already expired.
    std::weak_ptr<Gone> gone;
    {
        auto owner = std::make_shared<Gone>();
        gone = owner;
    }
    auto receiver = std::make_shared<Receiver>();
    // Attached first, so the signal is offered to this subscription before the live one. It must
    // count as unhandled here, or the receiver behind it would hear nothing.
    ASSERT_TRUE(m_holder->AttachSignal(new SignalFunctor<Gone, std::string>(*m_echo, "Changed", gone, &Gone::On)));
    ASSERT_TRUE(m_holder->AttachSignal(
        new SignalFunctor<Receiver, std::string>(*m_echo, "Changed", receiver, &Receiver::OnChanged)));
    m_echo->Call("Emit", {Variant("to the later filter")}, kTimeout);
    ASSERT_TRUE(receiver->latch.WaitFor(1));
}

// Hears the signal until its subscription is detached; a call after
// DetachSignal returned is counted as late.
struct Subscriber
{
    void OnChanged(const std::string&)
    {
        // The flag is set after DetachSignal has returned, so a handler that reads true started,
        // or was still running, too late.
        if (detached.load())
        {
            ++late;
        }
        heard.CountUp();
    }
    std::atomic<bool> detached{false};
    std::atomic<int> late{0};
    TestLatch heard;
};

// Detaches its own subscription from inside its handler, on the first call.
struct SelfDetaching
{
    void OnChanged(const std::string&)
    {
        // Only the first call detaches. Further calls would raise the counter, and the test
        // expects it to end at 1.
        if (++calls == 1)
        {
            // This runs on the thread that is delivering the signal. DetachSignal must not wait
            // here for the running handler to finish, as that handler is the one waiting.
            detachedInside = echo->DetachSignal("Changed", functor);
            done.CountUp();
        }
    }
    // Both pointers are set before the functor is attached, because the first signal may arrive at
    // once.
    const Interface* echo = nullptr;
    SignalFunctorBase* functor = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> detachedInside{false};
    TestLatch done;
};

TEST_F(DBusSystemBus, AnObjectPathHandlerHearsItsPathUntilUnregistered)
{
    // A subscriber whose owner is gone brings the signal to us and leaves it
    // unhandled, so it reaches the object path.
    struct Gone
    {
        void On(const std::string&) {}
    };
    ASSERT_TRUE(m_holder->AttachSignal(
        new SignalFunctor<Gone, std::string>(*m_echo, "Changed", std::weak_ptr<Gone>(), &Gone::On)));
    auto receiver = std::make_shared<Receiver>();
    // A local object, not one from new: registering a path leaves the handler with the caller, who
    // must keep it alive until UnregisterObjectPath.
    SignalFunctor<Receiver, std::string> handler(*m_echo, "Changed", receiver, &Receiver::OnChanged);
    const std::shared_ptr<Connection> connection = m_holder->GetConnection();
    ASSERT_TRUE(connection->RegisterObjectPath(&handler));
    // A path takes one handler at a time. The successor further down can register because the path
    // was freed before.
    EXPECT_FALSE(connection->RegisterObjectPath(&handler)) << "registered twice";
    m_echo->Call("Emit", {Variant("registered")}, kTimeout);
    ASSERT_TRUE(receiver->latch.WaitFor(1));

    EXPECT_TRUE(connection->UnregisterObjectPath(kEchoPath));
    m_echo->Call("Emit", {Variant("unregistered")}, kTimeout);
    // A successor on the path: once it hears the next signal, the one before
    // has been dispatched too.
    auto successor = std::make_shared<Receiver>();
    SignalFunctor<Receiver, std::string> next(*m_echo, "Changed", successor, &Receiver::OnChanged);
    ASSERT_TRUE(connection->RegisterObjectPath(&next));
    m_echo->Call("Emit", {Variant("successor")}, kTimeout);
    // Looks for the text instead of counting, because the successor may also hear "unregistered"
    // if that signal is dispatched after it took over the path.
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> texts = successor->Texts();
        return std::find(texts.begin(), texts.end(), "successor") != texts.end();
    }));
    EXPECT_TRUE(connection->UnregisterObjectPath(kEchoPath));
    // The first handler must have heard neither of the two later signals.
    EXPECT_EQ(receiver->Texts(), std::vector<std::string>{"registered"});
}

TEST_F(DBusSystemBus, SubscriptionsComeAndGoWhileTheirSignalIsDelivered)
{
    auto self = std::make_shared<SelfDetaching>();
    self->echo = &*m_echo;
    self->functor = new SignalFunctor<SelfDetaching, std::string>(*m_echo, "Changed", self, &SelfDetaching::OnChanged);
    ASSERT_TRUE(m_holder->AttachSignal(self->functor));

    // The service sends the signal in a tight loop the whole time.
    std::atomic<bool> flooding{true};
    std::atomic<int> floodFailures{0};
    std::thread flooder([&] {
        while (flooding.load())
        {
            try
            {
                // Each call makes the service send 200 signals and returns after it answered, so
                // the loop keeps pace with the service. A failed call ends the thread and is
                // counted, as without signals the waits below would not be met.
                m_echo->Call("Flood", {Variant(std::uint32_t{200})}, kTimeout);
            }
            catch (const DBusException&)
            {
                ++floodFailures;
                return;
            }
        }
    });

    // Threads attach subscribers and detach them while they are being
    // delivered to; half of them lose their owner first, as an object that
    // detaches in its destructor does.
    constexpr int kThreads = 3;
    // Three threads with 30 rounds make 90 subscriptions. The parity of round plus thread splits
    // them into 45 that lose their owner first and 45 that are kept for the final count.
    constexpr int kRounds = 30;
    std::atomic<int> failures{0};
    std::vector<std::vector<std::shared_ptr<Subscriber>>> kept(kThreads);
    std::vector<std::thread> churners;
    for (int thread = 0; thread < kThreads; ++thread)
    {
        churners.emplace_back([&, thread] {
            for (int round = 0; round < kRounds; ++round)
            {
                auto subscriber = std::make_shared<Subscriber>();
                auto* functor =
                    new SignalFunctor<Subscriber, std::string>(*m_echo, "Changed", subscriber, &Subscriber::OnChanged);
                if (!m_holder->AttachSignal(functor))
                {
                    // A refused attach left the functor with this thread.
                    delete functor;
                    ++failures;
                    continue;
                }
                // Waits for one delivery, so that the detach below happens while signals are
                // flowing to this subscription.
                if (!subscriber->heard.WaitFor(1))
                {
                    ++failures;
                }
                if ((round + thread) % 2 == 0)
                {
                    subscriber.reset();
                }
                // Must succeed as well when the owner was dropped just before: the functor
                // identifies the subscription, not the owner.
                if (!m_echo->DetachSignal("Changed", functor))
                {
                    ++failures;
                }
                if (subscriber)
                {
                    // Set only now, after DetachSignal returned. Set earlier, it would count
                    // handlers that were rightly still running.
                    subscriber->detached = true;
                    // Keeps the subscriber alive so that late calls can still reach it and be
                    // counted. Each thread writes to its own inner vector, and the outer one has
                    // its full size before the threads start, so no lock is needed.
                    kept[static_cast<std::size_t>(thread)].push_back(std::move(subscriber));
                }
            }
        });
    }
    for (std::thread& churner : churners)
    {
        churner.join();
    }
    // The flood goes on until the last subscriber thread is joined, since each round needs a
    // signal to get past its wait.
    flooding = false;
    flooder.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(floodFailures.load(), 0);

    // Signals are dispatched in order: once this one arrived, every flood
    // signal before it has been offered to whoever was still attached.
    auto last = std::make_shared<Receiver>();
    auto* lastFunctor = new SignalFunctor<Receiver, std::string>(*m_echo, "Changed", last, &Receiver::OnChanged);
    ASSERT_TRUE(m_holder->AttachSignal(lastFunctor));
    m_echo->Call("Emit", {Variant("last")}, kTimeout);
    ASSERT_TRUE(last->latch.WaitFor(1));
    EXPECT_TRUE(m_echo->DetachSignal("Changed", lastFunctor));

    ASSERT_TRUE(self->done.WaitFor(1));
    EXPECT_TRUE(self->detachedInside.load()) << "the handler could not detach itself";
    EXPECT_EQ(self->calls.load(), 1) << "heard again after it detached";
    // Read only after the marker signal has arrived, when earlier flood signals have been
    // dispatched and can no longer add to the counters.
    int late = 0;
    for (const auto& subscribers : kept)
    {
        for (const auto& subscriber : subscribers)
        {
            late += subscriber->late.load();
        }
    }
    EXPECT_EQ(late, 0) << "handlers ran after DetachSignal returned";
}

TEST_F(DBusSystemBus, AsyncCallsFromManyThreadsAreEachAnsweredOnce)
{
    // The bus daemon answers at once, so answers come back while the calls
    // are still being made. Even calls ask for a name that has an owner,
    // odd ones for one that has none (an error answer).
    const Interface daemon = m_holder->CreateInterface(kBusService, kBusPath, kBusInterface);
    // The unique name of the service's connection, fetched once as the expected answer of the
    // calls with an even index.
    const std::string echoOwner = VariantCast<std::string>(daemon.Call("GetNameOwner", {Variant(kEcho)}, kTimeout));
    constexpr int kThreads = 6;
    constexpr int kCalls = 400;
    // One counter for each of the 6 * 400 = 2400 calls, so that a call answered twice cannot hide
    // another that was not answered.
    std::vector<std::atomic<int>> calls(kThreads * kCalls);
    std::atomic<int> wrong{0};
    TestLatch answered;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread)
    {
        threads.emplace_back([&, thread] {
            for (int call = 0; call < kCalls; ++call)
            {
                // Numbers the calls without gaps or overlap: call 5 of thread 2 is 2 * 400 + 5 =
                // 805, which is odd and so asks for a name without an owner.
                const int index = thread * kCalls + call;
                const bool owned = index % 2 == 0;
                daemon.CallAsync(
                    "GetNameOwner",
                    [&, index, owned](const Variant& value, bool isError) {
                        // Equal flags are wrong in both directions: an error for an owned name, or
                        // success for one without an owner. A successful answer must also be a
                        // string with the expected unique name. The kind is tested before the
                        // cast, which would throw for another kind.
                        if (isError == owned || (owned && (value.GetKindIndex() != TypeString ||
                                                           VariantCast<std::string>(value) != echoOwner)))
                        {
                            ++wrong;
                        }
                        ++calls[static_cast<std::size_t>(index)];
                        // Counted last, so that when the latch reaches the total, the counters
                        // have their final values.
                        answered.CountUp();
                    },
                    {Variant(owned ? std::string(kEcho) : "org.qvtest.Nobody" + std::to_string(index))}, kTimeout);
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    // Stored and judged later: an ASSERT here could leave the function while callbacks still use
    // its variables. Releasing the holder first rules that out.
    const bool all = answered.WaitFor(kThreads * kCalls);
    // With the holder gone, every answer there was to come has run.
    m_echo.reset();
    m_holder.reset();
    EXPECT_TRUE(all) << "answers went missing";
    EXPECT_EQ(answered.Count(), static_cast<std::uint64_t>(kThreads * kCalls));
    EXPECT_EQ(wrong.load(), 0);
    // Finds calls with no answer as well as those with several.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::atomic<int>& n) { return n.load() != 1; }), 0);
}

TEST_F(DBusSystemBus, AnAnswerThatArrivesWhileTheCallIsBeingMadeIsTakenOnce)
{
    // The connection tells its dispatcher of the new call's deadline from
    // inside CallAsync; holding the caller there until the answer has been
    // delivered opens the window between handing the call to libdbus and
    // the end of CallAsync as wide as it goes.
    Answers answers;
    // The function runs on the caller's thread inside CallAsync and blocks until the answer's
    // callback has run on another thread. Delivery must therefore not depend on anything that
    // CallAsync does after this point, or on a lock it holds here.
    m_holder->GetConnection()->SetDeadlineWakeup([&answers] { answers.latch.WaitFor(1); });
    m_holder->CreateInterface(kBusService, kBusPath, kBusInterface)
        .CallAsync("GetNameOwner", answers.Callback(), {Variant(kEcho)}, kTimeout);
    m_echo.reset();
    // With the holder gone no further answer can come, so the count below is final and a second
    // delivery would show as 2.
    m_holder.reset();
    EXPECT_EQ(answers.latch.Count(), 1u);
    const std::lock_guard<std::mutex> lock(answers.mutex);
    EXPECT_FALSE(answers.errors.at(0));
}

// The threads of this process.
std::vector<std::string> Tasks()
{
    std::vector<std::string> tasks;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        tasks.push_back(entry.path().filename().string());
    }
    return tasks;
}

// Whether a thread of this process is blocked in poll without a time limit,
// as the kernel shows its current system call.
bool WaitsInPollForever(const std::string& task)
{
    std::ifstream in("/proc/self/task/" + task + "/syscall");
    // The line starts with the decimal number of the system call, followed by its arguments in
    // hex. For poll these are the array, its length and the time limit, as in "7 0x7f... 0x2
    // 0xffffffff" on x86-64, so the third argument is the one to judge.
    long number = -1;
    std::string fds;
    std::string count;
    std::string limit;
    if (!(in >> number >> fds >> count >> limit))
    {
        return false;  // "running", or the thread is gone
    }
#ifdef SYS_poll
    if (number == SYS_poll)
    {
        // The int -1, shown as the register holds it.
        return limit == "0xffffffff" || limit == "0xffffffffffffffff";
    }
#endif
    // The third argument of ppoll is a pointer to the limit, and null means none. Some
    // architectures have no poll call at all, which is why the test above is compiled
    // conditionally and this one is not.
    return number == SYS_ppoll && limit == "0x0";
}

TEST_F(DBusSystemBus, AnIdleLinkWaitsWithoutATimeLimitAndStillServesWhatComes)
{
    qvtesting::CapturingLogSink sink;
    // The holder of the fixture has threads too, and one of them may be idle already. Remembering
    // the earlier threads lets the check below look only at those that came with the new holder.
    const std::vector<std::string> before = Tasks();
    auto holder = SystemBus::Create(s_bus->Address());
    ASSERT_TRUE(holder->IsConnected());
    const auto idle = [&] {
        for (const std::string& task : Tasks())
        {
            if (std::find(before.begin(), before.end(), task) == before.end() && WaitsInPollForever(task))
            {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(qvtesting::WaitUntil(idle)) << "the watch thread never waits without a time limit";
    const Interface echo = holder->CreateInterface(kEcho, kEchoPath, kEcho);

    // More than a socket takes at once: the caller's thread writes the
    // start and turns the write watch on, the watch thread must write the
    // rest.
    const std::string large(8u << 20, 'x');
    // The service reads and answers 8 MiB: a busy machine has kept it past
    // the time-out of small calls, and what is judged is that it comes.
    constexpr int kLargeCallTimeout = 120000;
    // The payload is 8 << 20 = 8388608 bytes. The call can complete only if the part left over
    // after the first write is sent once the socket has room again.
    const auto described = VariantCast<std::string>(echo.Call("Describe", {Variant(large)}, kLargeCallTimeout));
    EXPECT_EQ(described.substr(0, 2), "s|");
    // The answer holds the payload behind a short prefix, so it cannot be shorter than what was
    // sent.
    EXPECT_GE(described.size(), large.size());

    // A call never answered ends at its own deadline.
    ASSERT_TRUE(qvtesting::WaitUntil(idle));
    Answers unanswered;
    // Made while the watch thread is in a wait without limit. The new deadline of 50 has to wake
    // it, or nothing would notice that the time has passed; the service itself would take 3600000.
    echo.CallAsync("Slow", unanswered.Callback(), {Variant(std::uint32_t{3600000})}, 50);
    ASSERT_TRUE(unanswered.latch.WaitFor(1));
    {
        const std::lock_guard<std::mutex> lock(unanswered.mutex);
        EXPECT_TRUE(unanswered.errors.at(0));
        EXPECT_NE(VariantCast<std::string>(unanswered.values.at(0)).find("NoReply"), std::string::npos);
    }

    // And a stop ends the wait.
    ASSERT_TRUE(qvtesting::WaitUntil(idle));
    // Stopping must wake the thread in the same way. The missing "failed to join" line shows that
    // it ended in time.
    holder.reset();
    EXPECT_TRUE(sink.Contains(100, L"Shutting down DBus IOHandler")) << sink.Dump();
    EXPECT_FALSE(sink.Contains(300, L"DBus IOHandler failed to join observer thread in time")) << sink.Dump();
}

// The tests of this group start a bus of their own because most of them kill or restart it, which
// would ruin the shared one.
TEST(DBusSystemBusLifecycle, ACallOnALostBusIsAnsweredWithAnError)
{
    qvtesting::CapturingLogSink sink;
    PrivateBus bus;
    bus.StartService(Script("echo_service.py"));
    auto holder = SystemBus::Create(bus.Address());
    ASSERT_TRUE(holder->IsConnected());
    const Interface echo = holder->CreateInterface(kEcho, kEchoPath, kEcho);
    bus.KillDaemon();
    // Waits until the client itself has noticed the loss, so the call below is made on a link
    // known to be dead.
    ASSERT_TRUE(qvtesting::WaitUntil([&] { return !holder->IsConnected(); }));

    Answers answers;
    // The callback is the only way this call reports: it must come with an error although no
    // message can be sent any more.
    echo.CallAsync("Nothing", answers.Callback(), {}, kTimeout);
    ASSERT_TRUE(answers.latch.WaitFor(1)) << "the callback was never called";
    holder.reset();
    // Counted again after the holder is gone, to catch a second answer given while it closes.
    EXPECT_EQ(answers.latch.Count(), 1u);
    const std::lock_guard<std::mutex> lock(answers.mutex);
    EXPECT_TRUE(answers.errors.at(0));
    EXPECT_NE(VariantCast<std::string>(answers.values.at(0)).find("Disconnected"), std::string::npos);
    EXPECT_TRUE(sink.Contains(300, L"qvdbus::Connection::SendWithReply: Error creating call.")) << sink.Dump();
}

TEST(DBusSystemBusLifecycle, LosingTheBusIsReportedAndPendingCallsEnd)
{
    qvtesting::CapturingLogSink sink;
    PrivateBus bus;
    const pid_t echo = bus.StartService(Script("echo_service.py"));
    auto holder = SystemBus::Create(bus.Address());
    ASSERT_TRUE(holder->IsConnected());
    Answers answers;
    // The service would answer after 60000 and the time-out is 120000, so within the test only the
    // loss can end this call.
    holder->CreateInterface(kEcho, kEchoPath, kEcho)
        .CallAsync("Slow", answers.Callback(), {Variant(std::uint32_t{60000})}, 120000);
    // The service goes first, then the bus. The call may end by the bus reporting that the service
    // left or by the loss of the link; the test accepts either.
    bus.Kill(echo);
    bus.KillDaemon();
    ASSERT_TRUE(answers.latch.WaitFor(1)) << "the pending call never ended";
    // At most 200 * 50 ms, ten seconds. The pending call may end slightly before the connection
    // reports itself as lost, so one look would not do.
    for (int i = 0; i < 200 && holder->IsConnected(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(holder->IsConnected());
    EXPECT_TRUE(sink.Contains(300, L"DBus: connection to bus unix:path=")) << sink.Dump();
    holder.reset();
    EXPECT_TRUE(sink.Contains(100, L"Shutting down DBus IOHandler")) << sink.Dump();
}

// Calls without a time-out: one that libdbus leaves pending when the link
// goes would never be answered.
TEST(DBusSystemBusLifecycle, AsyncCallsFromManyThreadsWhileTheBusDiesAreEachAnsweredOnce)
{
    PrivateBus bus;
    auto holder = SystemBus::Create(bus.Address());
    ASSERT_TRUE(holder->IsConnected());
    const Interface daemon = holder->CreateInterface(kBusService, kBusPath, kBusInterface);
    constexpr int kThreads = 4;
    constexpr int kCalls = 300;
    // One counter for each of the 4 * 300 = 1200 calls. An answer and a refusal raise the same
    // counter, so it must end at 1 whichever way the call went.
    std::vector<std::atomic<int>> calls(kThreads * kCalls);
    TestLatch answered;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread)
    {
        threads.emplace_back([&, thread] {
            for (int call = 0; call < kCalls; ++call)
            {
                const int index = thread * kCalls + call;
                try
                {
                    daemon.CallAsync(
                        "GetNameOwner",
                        [&, index](const Variant&, bool) {
                            ++calls[static_cast<std::size_t>(index)];
                            answered.CountUp();
                        },
                        {Variant(std::string(kBusService))}, INT_MAX);
                }
                catch (const DBusException&)
                {
                    // Refused at once once the link is gone: no callback.
                    ++calls[static_cast<std::size_t>(index)];
                    answered.CountUp();
                }
            }
        });
    }
    // The bus dies while the calls are still being made. Not an ASSERT: the
    // callers and their callbacks use this frame until they are joined.
    EXPECT_TRUE(answered.WaitFor(kThreads * kCalls / 10));
    bus.KillDaemon();
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_TRUE(answered.WaitFor(kThreads * kCalls)) << "answers went missing";
    // Ends whatever the connection still has to deliver before the counters are judged and leave
    // scope.
    holder.reset();
    EXPECT_EQ(answered.Count(), static_cast<std::uint64_t>(kThreads * kCalls));
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::atomic<int>& n) { return n.load() != 1; }), 0);
}

// Every way of using the connection, from several threads at once, while the
// bus daemon dies under them, round after round (the system bus restarting
// during an upgrade). Whichever call of libdbus first looks after the link
// went ends it there, pending calls and all; each round has several threads
// inside calls then, with many calls pending on a peer that never answers,
// and calls go on being made on the lost link afterwards.
TEST(DBusSystemBusLifecycle, CallsOfEveryKindFromManyThreadsWhileTheBusDiesRoundAfterRound)
{
    constexpr int kRounds = 20;
    constexpr int kThreads = 5;
    constexpr int kCallsAfterTheLoss = 20;
    // Unanswered calls at a time: libdbus ends a lost link's pending calls
    // one by one, each in time growing with their number.
    constexpr int kInFlight = 200;
    const DBusVTable& dbus = DBusVTable::Instance();
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round has a fresh bus, since a connection that lost its bus stays lost.
        PrivateBus bus;
        auto holder = SystemBus::Create(bus.Address());
        ASSERT_TRUE(holder->IsConnected());
        const std::shared_ptr<Connection> connection = holder->GetConnection();
        const Interface daemon = holder->CreateInterface(kBusService, kBusPath, kBusInterface);
        // Takes calls and never reads them.
        const std::shared_ptr<Connection> silent = Connection::Create();
        // Opened directly and not through a SystemBus, so nothing serves its incoming messages. It
        // owns a name, so the bus accepts calls for it, and they stay pending until the link goes.
        ASSERT_TRUE(silent->Open(bus.Address()));
        ASSERT_TRUE(silent->RequestName("org.qvtest.Silent"));
        const Interface peer = holder->CreateInterface("org.qvtest.Silent", "/org/qvtest/Silent", "org.qvtest.Silent");
        std::atomic<bool> lost{false};
        std::atomic<int> made{0};
        std::atomic<int> twice{0};
        std::atomic<int> unexpected{0};
        TestLatch answered;
        TestLatch busy;
        const auto callAsync = [&](const Interface& callee) {
            // Each call has its own counter, shared with the callback, so it still exists if a
            // second answer comes after this function has returned.
            auto count = std::make_shared<std::atomic<int>>(0);
            // Raised before the call. An answer may arrive before CallAsync returns, and made must
            // not fall behind answered in the subtraction that limits the calls in flight.
            ++made;
            callee.CallAsync(
                "GetNameOwner",
                [&, count](const Variant&, bool) {
                    if (++*count != 1)
                    {
                        ++twice;
                    }
                    answered.CountUp();
                },
                {Variant(std::string(kBusService))}, INT_MAX);
        };
        const auto callAndWait = [&] {
            try
            {
                // Blocks in the client until the bus dies, or at the longest for kTimeout, because
                // the silent peer does not answer.
                peer.Call("GetNameOwner", {Variant(std::string(kBusService))}, kTimeout);
            }
            catch (const MethodCallError&)
            {
                // The bus went before it answered.
            }
        };
        // Adds and removes a match rule and then sends a raw message without waiting for its
        // answer, which are two further ways into libdbus beside the calls.
        const auto subscribeAndSend = [&] {
            auto receiver = std::make_shared<Receiver>();
            auto* functor =
                new SignalFunctor<Receiver, std::string>(daemon, "NameAcquired", receiver, &Receiver::OnChanged);
            if (holder->AttachSignal(functor))
            {
                daemon.DetachSignal("NameAcquired", functor);
            }
            else
            {
                delete functor;
            }
            libdbus::DBusMessage* const message =
                dbus.dbus_message_new_method_call(kBusService, kBusPath, kBusInterface, "GetId");
            ASSERT_NE(message, nullptr);
            connection->SendMessage(message, {});
        };
        std::vector<std::thread> threads;
        for (int thread = 0; thread < kThreads; ++thread)
        {
            threads.emplace_back([&, thread] {
                int afterTheLoss = 0;
                while (afterTheLoss < kCallsAfterTheLoss)
                {
                    // The first three of the five threads make asynchronous calls: 0 and 2 to the
                    // daemon, 1 to the silent peer. Thread 3 makes blocking calls and thread 4
                    // subscribes and sends. The limit of 200 applies to the asynchronous threads
                    // and only while the link lives; afterwards they must go on calling
                    // regardless.
                    if (thread < kThreads - 2 && !lost.load() &&
                        made.load() - static_cast<int>(answered.Count()) >= kInFlight)
                    {
                        std::this_thread::yield();
                        continue;
                    }
                    try
                    {
                        if (thread < kThreads - 2)
                        {
                            callAsync(thread % 2 == 0 ? daemon : peer);
                        }
                        else if (thread == kThreads - 2)
                        {
                            callAndWait();
                        }
                        else
                        {
                            subscribeAndSend();
                        }
                    }
                    catch (const std::exception&)
                    {
                        ++unexpected;
                    }
                    busy.CountUp();
                    // Counts the operations that ended after the loss was announced, so each
                    // thread performs 20 of them before it stops.
                    if (lost.load())
                    {
                        ++afterTheLoss;
                    }
                }
            });
        }
        // Calls are flowing from every thread when the bus dies. Not an
        // ASSERT: the threads use this frame until they are joined.
        EXPECT_TRUE(busy.WaitFor(kThreads * 20));
        bus.KillDaemon();
        EXPECT_TRUE(WaitUntil([&] { return !holder->IsConnected(); })) << "the loss was never noticed";
        // Set once the connection reports the loss, so the last 20 operations of each thread start
        // on a link that is known to be gone, apart from one already under way.
        lost = true;
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        // The threads are joined, so made has its final value. Calls refused by the lost link
        // count as well, since they too must be answered through the callback.
        EXPECT_TRUE(answered.WaitForWhileCounting(static_cast<std::uint64_t>(made.load()))) << "answers went missing";
        holder.reset();
        // Exact equality after the holder is gone: none missing and none in excess.
        EXPECT_EQ(answered.Count(), static_cast<std::uint64_t>(made.load()));
        EXPECT_EQ(twice.load(), 0) << "answered more than once";
        EXPECT_EQ(unexpected.load(), 0);
        // Rounds after a failed one would bury its messages under their own.
        if (HasFailure())
        {
            break;
        }
    }
}

// A holder that goes with subscribers still attached takes its connection
// along (their functors hold it, so the link, its answer threads and its
// match rules would otherwise stay for the life of the process), also when
// it goes inside a signal handler, on the thread that delivers it.
TEST(DBusSystemBusLifecycle, TheConnectionGoesWithItsLastHolder)
{
    PrivateBus bus;
    bus.StartService(Script("echo_service.py"));
    struct Releasing
    {
        void OnChanged(const std::string&)
        {
            std::shared_ptr<SystemBus> last;
            {
                // The pointer is moved out under the lock and released after it. Closing the
                // connection is long work that should not run with the mutex held. If there is no
                // holder to release, last is empty and just the latch counts.
                const std::lock_guard<std::mutex> lock(mutex);
                last = std::move(holder);
            }
            // In the second pass this may be the last reference, so the connection is taken down
            // on the very thread that delivers its signal. It must not wait for that thread to
            // end.
            last.reset();
            heard.CountUp();
        }
        std::mutex mutex;
        std::shared_ptr<SystemBus> holder;
        TestLatch heard;
    };
    for (const bool insideHandler : {false, true})
    {
        SCOPED_TRACE(insideHandler ? "let go inside the handler" : "let go after the signal");
        auto releasing = std::make_shared<Releasing>();
        std::weak_ptr<Connection> connection;
        {
            auto holder = SystemBus::Create(bus.Address());
            ASSERT_TRUE(holder->IsConnected());
            // A weak pointer watches the connection without keeping it alive.
            connection = holder->GetConnection();
            const Interface echo = holder->CreateInterface(kEcho, kEchoPath, kEcho);
            ASSERT_TRUE(holder->AttachSignal(
                new SignalFunctor<Releasing, std::string>(echo, "Changed", releasing, &Releasing::OnChanged)));
            // The handler may already run when the holder is handed over, so the move takes the
            // same mutex. After it the local holder is empty and the handler decides when the
            // connection goes.
            if (insideHandler)
            {
                const std::lock_guard<std::mutex> lock(releasing->mutex);
                releasing->holder = std::move(holder);
            }
            echo.Call("Flood", {Variant(std::uint32_t{50})}, kTimeout);
            ASSERT_TRUE(releasing->heard.WaitFor(1));
        }
        // Polls, because after a release inside the handler the delivering thread still has to
        // return from it before the connection can go.
        EXPECT_TRUE(WaitUntil([&] { return connection.expired(); })) << "the connection outlived its last holder";
    }
}

TEST(DBusSystemBusLifecycle, SignalsFollowTheNameToItsNextOwner)
{
    PrivateBus bus;
    pid_t echo = bus.StartService(Script("echo_service.py"));
    auto holder = SystemBus::Create(bus.Address());
    ASSERT_TRUE(holder->IsConnected());
    const Interface remote = holder->CreateInterface(kEcho, kEchoPath, kEcho);
    auto receiver = std::make_shared<Receiver>();
    ASSERT_TRUE(holder->AttachSignal(
        new SignalFunctor<Receiver, std::string>(remote, "Changed", receiver, &Receiver::OnChanged)));
    remote.Call("Emit", {Variant("first owner")}, kTimeout);
    ASSERT_TRUE(receiver->latch.WaitFor(1));

    // The service restarts under a new unique name.
    bus.Kill(echo);
    // The same well-known name, but owned by a new connection with another unique name. If the
    // client kept comparing senders with the owner it found when attaching, it would drop "second
    // owner" as forged.
    echo = bus.StartService(Script("echo_service.py"));
    remote.Call("Emit", {Variant("second owner")}, kTimeout);
    ASSERT_TRUE(receiver->latch.WaitFor(2));
    EXPECT_EQ(receiver->Texts(), (std::vector<std::string>{"first owner", "second owner"}));
}

TEST(DBusSystemBusLifecycle, DestroyingTheHolderEndsPendingCallsOnceAndIsNoLoss)
{
    qvtesting::CapturingLogSink sink;
    PrivateBus bus;
    bus.StartService(Script("echo_service.py"));
    Answers answers;
    {
        auto holder = SystemBus::Create(bus.Address());
        ASSERT_TRUE(holder->IsConnected());
        holder->CreateInterface(kEcho, kEchoPath, kEcho)
            .CallAsync("Slow", answers.Callback(), {Variant(std::uint32_t{60000})}, 120000);
    }
    // No wait here: the callback must have run by the time the holder's destruction is complete,
    // as the caller may free what the callback uses right after.
    EXPECT_EQ(answers.latch.Count(), 1u);
    {
        const std::lock_guard<std::mutex> lock(answers.mutex);
        EXPECT_TRUE(answers.errors.at(0));
    }
    // Closing our own connection ends the link as losing the bus does; only
    // the loss is an error for the log.
    EXPECT_TRUE(sink.Contains(100, L"Shutting down DBus IOHandler")) << sink.Dump();
    EXPECT_FALSE(sink.Contains(300, L"DBus: connection to bus")) << sink.Dump();
}

TEST(DBusSystemBusLifecycle, AHolderWithoutABus)
{
    qvtesting::CapturingLogSink sink;
    // Create returns an object also when no bus can be reached. Afterwards AttachSignal answers
    // false, while CreateInterface and ListNames, which have no such return value, throw
    // SystemDBusBadConnection.
    auto holder = SystemBus::Create("unix:path=/nonexistent/qvtest/system_bus_socket");
    EXPECT_FALSE(holder->IsConnected());
    EXPECT_TRUE(sink.Contains(300, L"SystemBus: Initializing System DBus failed"));
    EXPECT_FALSE(holder->AttachSignal(nullptr));
    try
    {
        holder->CreateInterface("org.a.B", "/org/a/B", "org.a.B.I");
        FAIL() << "no exception";
    }
    catch (const SystemDBusBadConnection& error)
    {
        // The text names interface, path and service, the reverse of the argument order.
        EXPECT_STREQ(error.what(), "SystemBus: Failed to create interface: org.a.B.I Path: /org/a/B Service: org.a.B");
    }
    EXPECT_THROW(holder->ListNames(), SystemDBusBadConnection);
}

TEST(DBusSystemBusLifecycle, OneHolderWhileItIsHeldAndANewOneAfter)
{
    PrivateBus bus;
    std::shared_ptr<SystemBus> first;
    std::shared_ptr<SystemBus> second;
    // Two first requests at the same time must end with one holder, not one each.
    std::thread a([&] { first = SystemBus::GetShared(bus.SocketAddress()); });
    std::thread b([&] { second = SystemBus::GetShared(bus.SocketAddress()); });
    a.join();
    b.join();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsConnected());
    EXPECT_EQ(first, second);
    // Shows that GetShared keeps no owning reference: the holder dies with its two users, and the
    // next request has to build another.
    const std::weak_ptr<SystemBus> gone = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(gone.expired());
    auto third = SystemBus::GetShared(bus.SocketAddress());
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(third->IsConnected());
}

// The bus restarts on the same socket while a user keeps the shared holder
// (the logind client does for its whole life). The dead holder stays with
// that user; every later request gets a live connection, and while no bus
// listens, each request tries again instead of sharing a failed holder.
TEST(DBusSystemBusLifecycle, ALostHolderIsNeverHandedOutAgain)
{
    PrivateBus bus;
    const std::string address = bus.SocketAddress();
    // Held until the end of the test, so the dead holder still exists while new ones are
    // requested. Finding an existing holder is therefore not enough; it must be connected as well.
    const auto kept = SystemBus::GetShared(address);
    ASSERT_TRUE(kept->IsConnected());
    const std::string firstName = kept->GetConnection()->GetUniqueName();

    bus.KillDaemon();
    ASSERT_TRUE(WaitUntil([&] { return !kept->IsConnected(); }));
    const auto whileDown = SystemBus::GetShared(address);
    EXPECT_NE(whileDown, kept);
    EXPECT_FALSE(whileDown->IsConnected());
    // The previous failed holder is still held by whileDown, so getting a different one shows a
    // new attempt and not just a new object after the old one died.
    const auto whileDownAgain = SystemBus::GetShared(address);
    EXPECT_NE(whileDownAgain, whileDown) << "a holder that could not connect was shared";

    bus.RestartDaemon();
    pid_t echo = bus.StartService(Script("echo_service.py"));
    const auto after = SystemBus::GetShared(address);
    EXPECT_NE(after, kept);
    ASSERT_TRUE(after->IsConnected());
    EXPECT_NE(after->GetConnection()->GetUniqueName(), firstName);
    // Sharing resumes with the new holder as soon as it is connected.
    EXPECT_EQ(SystemBus::GetShared(address), after);
    const Interface remote = after->CreateInterface(kEcho, kEchoPath, kEcho);
    EXPECT_EQ(VariantCast<std::string>(remote.Call("Describe", {Variant("back")}, kTimeout)), "s|s:back");
    // The old holder does not reconnect when the bus returns; its user has to ask for a new one.
    EXPECT_FALSE(kept->IsConnected());
    bus.Kill(echo);
}

// Many threads ask for the shared holder, and call through it, while the
// bus goes and comes back twice: each gets a holder, none a lost one once
// the bus is back, and every holder goes with its last user.
TEST(DBusSystemBusLifecycle, RequestsFromManyThreadsWhileTheBusRestarts)
{
    PrivateBus bus;
    const std::string address = bus.SocketAddress();
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
    {
        threads.emplace_back([&] {
            while (!stop)
            {
                const auto holder = SystemBus::GetShared(address);
                // In a thread function an ASSERT only leaves that function, so a failure ends this
                // thread and the others carry on.
                ASSERT_NE(holder, nullptr);
                try
                {
                    // May throw while the bus is away, or if it dies during the call. Both are
                    // expected here; what counts is that each request returns a holder and no call
                    // hangs.
                    holder->ListNames();
                }
                catch (const DBusException&)
                {
                }
                ++requests;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // Only a weak reference is kept, so from here on the worker threads alone decide how long this
    // holder lives.
    std::weak_ptr<SystemBus> first = SystemBus::GetShared(address);
    for (int round = 0; round < 2; ++round)
    {
        // Each round gives the threads 100 ms with a bus and 100 ms without, so with a pause of 2
        // ms between requests many of them fall into both phases.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bus.KillDaemon();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bus.RestartDaemon();
    }
    EXPECT_TRUE(WaitUntil([&] { return SystemBus::GetShared(address)->IsConnected(); }));
    stop = true;
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_GT(requests.load(), 0);
    // Checked after the join, when the threads have dropped their holders. The bus was killed
    // since this one was made, so it must be gone and not kept by the sharing.
    EXPECT_TRUE(first.expired()) << "a lost holder outlived its users";
    EXPECT_TRUE(SystemBus::GetShared(address)->IsConnected());
}

}  // namespace
