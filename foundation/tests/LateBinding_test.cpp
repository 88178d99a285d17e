/*
 * Builds tables of library functions at run time against absent, whole and incomplete libraries
 * and checks what each table does and logs. A table opens a library by one name or from a list of
 * candidates, and each Resolve call then fills one pointer with the real function or its stub, so
 * a call through the table works either way. HasLibrary tells that a library opened, while IsValid
 * also needs every function resolved. Each test creates its CapturingLogSink before the table,
 * because binding and its log lines happen in the constructor.
 */
#include "foundation/qvlatebinding/LateBinding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/qvdbus/DBusVTable.h"
#include "foundation/testing/CapturingLogSink.h"

namespace
{

// A two-function table over zlib, whose second function does not exist.
class ZlibTable : public qvlatebinding::LateBinding
{
public:
    using VersionFunction = const char* (*)();
    using MissingFunction = int (*)(int);

    // A template, so that one constructor can pass on either a single name or a vector of
    // candidate names to the base.
    template <class Names>
    explicit ZlibTable(const Names& names) : LateBinding(names)
    {
        Resolve(zlibVersion, "zlibVersion", &VersionStub);
        Resolve(noSuchFunction, "qvNoSuchFunction", &MissingStub);
    }

    static const char* VersionStub() { return nullptr; }
    static int MissingStub(int) { return 0; }

    // The null initializers run after the base constructor and before the constructor body, so
    // Resolve has to be called from the body; a pointer set during base construction would be
    // reset to null here.
    VersionFunction zlibVersion = nullptr;
    MissingFunction noSuchFunction = nullptr;
};

TEST(LateBinding, AbsentLibraryLeavesStubsAndReportsEachFunction)
{
    qvtesting::CapturingLogSink sink;
    const ZlibTable table(std::string("libqv-absent.so.7"));
    EXPECT_FALSE(table.HasLibrary());
    EXPECT_FALSE(table.IsValid());
    EXPECT_EQ(table.zlibVersion(), nullptr);
    EXPECT_EQ(table.noSuchFunction(5), 0);
    EXPECT_TRUE(sink.Contains(300, L"LateBinding [libqv-absent.so.7]: Could not open library (")) << sink.Dump();
    // With no library open the brackets stay empty; the open failure above names the file that was
    // tried.
    EXPECT_TRUE(sink.Contains(300, L"LateBinding []: Could not resolve required function 'zlibVersion'"))
        << sink.Dump();
    EXPECT_TRUE(sink.Contains(300, L"LateBinding []: Could not resolve required function 'qvNoSuchFunction'"))
        << sink.Dump();
}

TEST(LateBinding, OneMissingFunctionMakesTheTableInvalid)
{
    qvtesting::CapturingLogSink sink;
    const ZlibTable table(std::string("libz.so.1"));
    EXPECT_TRUE(table.HasLibrary());
    EXPECT_FALSE(table.IsValid());
    // Must stop the test on null, since the next line builds a std::string from the pointer.
    ASSERT_NE(table.zlibVersion(), nullptr) << "the present function is the real one";
    EXPECT_EQ(std::string(table.zlibVersion()).substr(0, 1), "1");
    EXPECT_EQ(table.noSuchFunction(3), 0);
    EXPECT_EQ(sink.Count(L"Could not resolve required function"), 1u) << sink.Dump();
    EXPECT_TRUE(sink.Contains(300,
                              L"LateBinding [libz.so.1]: Could not resolve required function "
                              L"'qvNoSuchFunction' ("))
        << sink.Dump();
}

TEST(LateBinding, SecondCandidateWinsWithoutAnErrorLine)
{
    qvtesting::CapturingLogSink sink;
    const ZlibTable table(std::vector<std::string>{"libqv-absent.so.7", "libz.so.1"});
    EXPECT_EQ(table.LibraryName(), "libz.so.1");
    // A failed candidate is logged at 70 when a later one opens; 300 is kept for the case where
    // none does.
    EXPECT_TRUE(sink.Contains(70, L"LateBinding [libqv-absent.so.7]: Could not open library")) << sink.Dump();
    EXPECT_TRUE(sink.Contains(70, L"LateBinding [libz.so.1]: Loaded library")) << sink.Dump();
    EXPECT_FALSE(sink.Contains(300, L"Could not open")) << sink.Dump();
}

TEST(LateBinding, NoCandidateOpensNamesThemAll)
{
    qvtesting::CapturingLogSink sink;
    const ZlibTable table(std::vector<std::string>{"libqv-a.so.1", "libqv-b.so"});
    EXPECT_FALSE(table.IsValid());
    EXPECT_TRUE(sink.Contains(300, L"LateBinding [libqv-a.so.1, libqv-b.so]: Could not open libraries")) << sink.Dump();
}

TEST(DBusVTable, TheRealLibraryResolvesEveryFunction)
{
    qvtesting::CapturingLogSink sink;
    const qvdbus::DBusVTable table;
    EXPECT_TRUE(table.IsValid());
    EXPECT_FALSE(sink.Contains(300, L"LateBinding")) << sink.Dump();
}

TEST(DBusVTable, AbsentLibraryReportsAllFunctionsOnce)
{
    qvtesting::CapturingLogSink sink;
    const qvdbus::DBusVTable table("libqv-no-dbus.so.3");
    EXPECT_FALSE(table.IsValid());
    EXPECT_EQ(sink.Count(L"Could not resolve required function"),
              static_cast<std::size_t>(qvdbus::DBusVTable::kFunctionCount))
        << sink.Dump();
    EXPECT_EQ(sink.Count(L"Could not open library"), 2u) << "one line at 70, one at 300";
    // Stubs answer 0 and never crash.
    EXPECT_EQ(table.dbus_connection_open_private("unix:path=/nowhere", nullptr), nullptr);
    EXPECT_EQ(table.dbus_threads_init_default(), 0u);
    table.dbus_set_error(nullptr, "a", "%s", "b");
}

TEST(DBusVTable, ALibraryLackingAnUnusedFunctionIsStillInvalid)
{
    qvtesting::CapturingLogSink sink;
    // This library lacks exactly one function of the table, which is enough to make IsValid false
    // although the library opened.
    const qvdbus::DBusVTable table(QV_PARTIAL_LIBDBUS);
    EXPECT_TRUE(table.HasLibrary());
    EXPECT_FALSE(table.IsValid());
    EXPECT_EQ(sink.Count(L"Could not resolve required function"), 1u) << sink.Dump();
    EXPECT_TRUE(sink.Contains(300, L"'dbus_message_is_method_call'")) << sink.Dump();
    EXPECT_EQ(table.dbus_message_is_method_call(nullptr, "a", "b"), 0u);
}

}  // namespace
