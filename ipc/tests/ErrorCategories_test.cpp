/*
 * Pins the texts and numbers by which errors, context keys and features are known outside their
 * own code. The error categories are checked in both directions: a category and value give a
 * message, and a category name gives back the category object, so an error can be rebuilt from a
 * name and a number. Two further categories exist for the name lookup only while they are
 * registered through setters. That registration is shared by the whole process, so the test that
 * changes it clears it again. The context key test also depends on process-wide state, the counter
 * that hands out the ids.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ipc/qvclientbase/CategoryParseError.h"
#include "ipc/qvconfiguration/FeatureID.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "ipc/qvsecurenetwork/AsyncMessagingErrorCategory.h"
#include "ipc/qvsecurenetwork/ContextKey.h"
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"
#include "ipc/qvsecurenetwork/TransportErrorCategory.h"

namespace
{

namespace sn = qvsecurenetwork;

// One row: the value is put to the category and the text compared by content, since message()
// returns a std::string.
struct MessageCase
{
    const boost::system::error_category* category;
    int value;
    const char* message;
};

TEST(SecureNetworkCategories, NamesAndMessages)
{
    EXPECT_STREQ(sn::SecureNetworkErrorCode::GetErrorCategory().name(), "SecureNetwork");
    EXPECT_STREQ(sn::GetTransportErrorCategory().name(), "SecureNetworkTransport");
    EXPECT_STREQ(sn::GetAsyncMessagingErrorCategory().name(), "AsyncMessaging");

    const auto* secure = &sn::SecureNetworkErrorCode::GetErrorCategory();
    const auto* transport = &sn::GetTransportErrorCategory();
    const auto* messaging = &sn::GetAsyncMessagingErrorCategory();
    // The rows take known values, gaps and numbers outside the range. SecureNetwork has a gap at
    // 10 between 9 and 11 and ends at 18. The transport category has no text for 0, and
    // AsyncMessaging answers unknown values without the number.
    const MessageCase cases[] = {
        {secure, 0, "Success"},
        {secure, 1, "Wrong data"},
        {secure, 5, "Connection error"},
        {secure, 9, "Authentication failed"},
        {secure, 10, "unknown error 10"},
        {secure, 11, "Provider error"},
        {secure, 15, "Unkown certificate"},
        {secure, 17, "CA mismatch"},
        {secure, 18, "Invalid request"},
        {secure, 19, "unknown error 19"},
        {secure, -1, "unknown error -1"},
        {transport, 0, "unknown error 0"},
        {transport, 1, "UnknownError in Transport"},
        {transport, 4, "Failed to Send"},
        {transport, -3, "unknown error -3"},
        {messaging, 0, "unknown error"},
        {messaging, 1, "WrongData"},
        {messaging, 2, "Invalid parameters"},
        {messaging, 7, "unknown error"},
    };
    for (const MessageCase& c : cases)
    {
        EXPECT_EQ(c.category->message(c.value), c.message) << c.category->name() << " " << c.value;
    }
    // An error_code converts to true when it stands for a failure, so value 0 has to read as no
    // error.
    EXPECT_FALSE(sn::SecureNetworkErrorCode::MakeErrorCode(0));
    EXPECT_TRUE(sn::SecureNetworkErrorCode::MakeErrorCode(5));
}

// Keys of different value types share one numbering. The step of exactly one between the two keys
// holds only while nothing else creates a key between them.
TEST(ContextKeys, EveryKeyHasItsOwnIdInOrderOfCreation)
{
    // The time-out key is made during static initialisation, before any other.
    EXPECT_EQ(sn::GetTimeoutContextKey().GetId(), 0u);
    const sn::ContextKey<int> first;
    const sn::ContextKey<std::string> second;
    EXPECT_GT(first.GetId(), 0u);
    EXPECT_EQ(second.GetId(), first.GetId() + 1);
}

TEST(FeatureNames, KnownAndUnknownValues)
{
    // Casts raw numbers, so values without a name reach the output operator too.
    const auto text = [](std::uint32_t value) {
        std::ostringstream os;
        os << static_cast<qvconfiguration::FeatureID>(value);
        return os.str();
    };
    EXPECT_EQ(text(0), "Invalid");
    EXPECT_EQ(text(1), "StatisticsConfiguration");
    // 34 is the last named value. Its name is left open; the missing bracket shows that it is not
    // printed in the unknown form, as 35 is with "Invalid (35)".
    EXPECT_FALSE(text(34).empty());
    EXPECT_EQ(text(34).find('('), std::string::npos);
    EXPECT_EQ(text(35), "Invalid (35)");
    // The number is printed unsigned; as a signed 32-bit value it would read -294967296.
    EXPECT_EQ(text(4000000000u), "Invalid (4000000000)");
}

// A stand-in for the monitoring-data layer's category.
class FakeManagedDeviceCategory : public boost::system::error_category
{
public:
    const char* name() const noexcept override { return "ManagedDevice"; }
    std::string message(int value) const override { return "managed device error " + std::to_string(value); }
};

// Compares addresses: the parser has to return the category object itself, because another object
// with the same name would not make equal error codes.
TEST(CategoryNames, ParsesTheKnownCategoriesExactly)
{
    struct Case
    {
        const char* name;
        const boost::system::error_category* expected;
    };
    const Case cases[] = {
        {"AsyncMessaging", &sn::GetAsyncMessagingErrorCategory()},
        {"SecureNetwork", &sn::SecureNetworkErrorCode::GetErrorCategory()},
        {"SecureNetworkTransport", &sn::GetTransportErrorCategory()},
        {"RCommand", &qvrcmd::GetErrorCategory()},
        {"system", &boost::system::system_category()},
        {"generic", &boost::system::generic_category()},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(&qvclientbase::ParseCategoryName(c.name), c.expected) << c.name;
    }
    const auto code = qvclientbase::MakeErrorCodeFromCategoryName("RCommand", 4);
    EXPECT_EQ(code.value(), 4);
    EXPECT_EQ(code.message(), "Command not handled by receiver");
}

// The names are near misses: another case, nothing at all, and a trailing blank, which a trimming
// or case-blind lookup would accept.
TEST(CategoryNames, UnknownNamesThrowWithTheName)
{
    for (const char* name : {"Generic", "", "securenetwork", "SecureNetwork "})
    {
        try
        {
            qvclientbase::ParseCategoryName(name);
            // Reached only when the call above returned normally; without it a parser that accepts
            // the name would pass unnoticed.
            FAIL() << "no exception for '" << name << "'";
        }
        catch (const qvclientbase::CategoryParseError& e)
        {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown error_category ") + name);
        }
    }
    // The parse error passes through the helper, and callers can catch it as the general
    // CException.
    EXPECT_THROW(qvclientbase::MakeErrorCodeFromCategoryName("nope", 1), qvstd::CException);
}

// The number is part of the message, so the test sees that both the category and the value
// arrived: 3 gives "remote management error 3".
class FakeRemoteManagementCategory : public boost::system::error_category
{
public:
    const char* name() const noexcept override { return "RemoteManagement"; }
    std::string message(int value) const override { return "remote management error " + std::to_string(value); }
};

// The categories of the layer above are known once it has registered them;
// with them the main daemon names what the managed-device and the
// monitoring side answered.
TEST(CategoryNames, RegisteredCategoriesAreKnownOnlyOnceRegistered)
{
    // Static, because the setters take a bare pointer and an error_code also refers to its
    // category by pointer; both objects must outlive every use.
    static const FakeManagedDeviceCategory managedDevice;
    static const FakeRemoteManagementCategory remoteManagement;
    struct Case
    {
        const char* name;
        // The setter is part of the row, so both categories go through the same steps.
        void (*set)(const boost::system::error_category*);
        const boost::system::error_category* category;
        int value;
        const char* message;
    };
    const Case cases[] = {
        {"ManagedDevice", &qvclientbase::SetManagedDeviceErrorCategory, &managedDevice, 16, "managed device error 16"},
        {"RemoteManagement", &qvclientbase::SetRemoteManagementErrorCategory, &remoteManagement, 3,
         "remote management error 3"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears whatever was registered before, so the first check does not depend on the order
        // of the tests.
        c.set(nullptr);
        EXPECT_THROW(qvclientbase::ParseCategoryName(c.name), qvclientbase::CategoryParseError);

        c.set(c.category);
        EXPECT_EQ(&qvclientbase::ParseCategoryName(c.name), c.category);
        const auto code = qvclientbase::MakeErrorCodeFromCategoryName(c.name, c.value);
        EXPECT_EQ(code.value(), c.value);
        EXPECT_EQ(code.message(), c.message);
        // Names still compare exactly.
        EXPECT_THROW(qvclientbase::ParseCategoryName(std::string(c.name) + " "), qvclientbase::CategoryParseError);
        // Leaves the category unregistered for the tests that run later in this process.
        c.set(nullptr);
    }
}

}  // namespace
