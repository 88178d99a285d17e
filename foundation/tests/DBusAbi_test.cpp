// The libdbus structures the client declares itself, checked against the
// real libdbus-1.so.3: the library must write only inside them and the
// fields the client reads must sit where the library puts them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/qvdbus/DBusVTable.h"

namespace
{

using qvdbus::DBusVTable;
using qvdbus::libdbus::DBusError;
using qvdbus::libdbus::DBusMessageIter;

// Not zero, so that a null pointer found in a structure afterwards was written by the library and
// is no leftover of the filling.
constexpr unsigned char kFill = 0xA5;
constexpr std::size_t kGuard = 64;

// A structure between two guard areas, all filled with a pattern first.
template <class T>
struct Guarded
{
    // Fills the guards and the value in one go, which is allowed only because T is a plain C
    // structure without constructors or virtual functions.
    Guarded() { std::memset(this, kFill, sizeof(*this)); }
    bool GuardsIntact() const
    {
        for (std::size_t i = 0; i < kGuard; ++i)
        {
            if (before[i] != kFill || after[i] != kFill)
            {
                return false;
            }
        }
        return true;
    }
    unsigned char before[kGuard];
    T value;
    unsigned char after[kGuard];
};

const DBusVTable& Table()
{
    const DBusVTable& table = DBusVTable::Instance();
    // An ASSERT cannot be used in a function that returns a value, so this only records the
    // failure. Each test repeats the check with ASSERT_TRUE before it calls through the table.
    EXPECT_TRUE(table.IsValid()) << "libdbus-1.so.3 is needed for this test (package libdbus-1-3)";
    return table;
}

TEST(DBusAbi, ErrorRecordFieldsAndSize)
{
    const DBusVTable& dbus = Table();
    ASSERT_TRUE(dbus.IsValid());
    Guarded<DBusError> error;
    dbus.dbus_error_init(&error.value);
    EXPECT_EQ(error.value.name, nullptr);
    EXPECT_EQ(error.value.message, nullptr);
    EXPECT_EQ(dbus.dbus_error_is_set(&error.value), 0u);

    // libdbus formats the text as printf does and allocates it, so the record must be released
    // with dbus_error_free. That call also resets the record, which the last is_set check relies
    // on.
    dbus.dbus_set_error(&error.value, "org.qvtest.Error.Abi", "text %d", 42);
    ASSERT_NE(dbus.dbus_error_is_set(&error.value), 0u);
    ASSERT_NE(error.value.name, nullptr);
    EXPECT_STREQ(error.value.name, "org.qvtest.Error.Abi");
    EXPECT_STREQ(error.value.message, "text 42");
    dbus.dbus_error_free(&error.value);
    EXPECT_EQ(dbus.dbus_error_is_set(&error.value), 0u);
    EXPECT_TRUE(error.GuardsIntact()) << "libdbus wrote outside the declared error record";
}

TEST(DBusAbi, MessageIteratorHoldsWhatTheLibraryWrites)
{
    const DBusVTable& dbus = Table();
    ASSERT_TRUE(dbus.IsValid());
    auto* message = dbus.dbus_message_new_method_call("org.qvtest.Abi", "/org/qvtest/Abi", "org.qvtest.Abi", "M");
    ASSERT_NE(message, nullptr);

    Guarded<DBusMessageIter> append;
    dbus.dbus_message_iter_init_append(message, &append.value);
    Guarded<DBusMessageIter> array;
    // While the array is open, elements go through its own iterator; the outer one may be used
    // again only after close_container.
    ASSERT_NE(dbus.dbus_message_iter_open_container(&append.value, 'a', "s", &array.value), 0u);
    for (const char* text : {"one", "two"})
    {
        // Basic values are passed by address, so a string needs the address of the char pointer.
        ASSERT_NE(dbus.dbus_message_iter_append_basic(&array.value, 's', &text), 0u);
    }
    ASSERT_NE(dbus.dbus_message_iter_close_container(&append.value, &array.value), 0u);
    const std::int32_t number = -7;
    ASSERT_NE(dbus.dbus_message_iter_append_basic(&append.value, 'i', &number), 0u);
    EXPECT_TRUE(append.GuardsIntact());
    EXPECT_TRUE(array.GuardsIntact());

    Guarded<DBusMessageIter> read;
    ASSERT_NE(dbus.dbus_message_iter_init(message, &read.value), 0u);
    ASSERT_EQ(dbus.dbus_message_iter_get_arg_type(&read.value), 'a');
    // The signature is allocated by libdbus and must go back through dbus_free.
    char* signature = dbus.dbus_message_iter_get_signature(&read.value);
    ASSERT_NE(signature, nullptr);
    EXPECT_STREQ(signature, "as");
    dbus.dbus_free(signature);
    Guarded<DBusMessageIter> inner;
    dbus.dbus_message_iter_recurse(&read.value, &inner.value);
    std::string joined;
    // Past the last element the type is 0, which ends the loop.
    while (dbus.dbus_message_iter_get_arg_type(&inner.value) == 's')
    {
        // The pointer received points into the message and is valid only until the unref at the
        // end, hence the copy into joined.
        const char* text = nullptr;
        dbus.dbus_message_iter_get_basic(&inner.value, &text);
        joined += std::string(text) + ";";
        dbus.dbus_message_iter_next(&inner.value);
    }
    EXPECT_EQ(joined, "one;two;");
    // Steps over the whole array to the number behind it; 0 would mean that no argument follows.
    ASSERT_NE(dbus.dbus_message_iter_next(&read.value), 0u);
    std::int32_t got = 0;
    dbus.dbus_message_iter_get_basic(&read.value, &got);
    EXPECT_EQ(got, -7);
    EXPECT_TRUE(read.GuardsIntact());
    EXPECT_TRUE(inner.GuardsIntact());
    dbus.dbus_message_unref(message);
}

TEST(DBusAbi, ObjectPathTableHasTheLibrarysSize)
{
    // Two functions and four reserved slots, as libdbus reads it.
    EXPECT_EQ(sizeof(qvdbus::libdbus::DBusObjectPathVTable), 6 * sizeof(void*));
}

}  // namespace
