/*
 * Checks the value type behind a setting and the table that turns a key's type flags into a value
 * kind and a storage operation. The kind number links the two: the table names the kind a key must
 * have, and a save whose value has another kind is refused. The first tests fix the kind numbers
 * and the equality rules, the next ones look up type codes, and the last one loads and saves
 * through a real text file.
 */
#include "settings/qvsettings/PropertyValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/PropertyTypeTable.h"
#include "settings/tests/SettingsTestSupport.h"

namespace
{

using qvsettings::PropertyTypeTable;
using qvsettings::StorageOperation;
using qvstd::ByteArray;

using qvsettingstest::Bytes;

// The kinds are written as plain numbers instead of the named constants, so reordering the
// alternatives fails here even if the constants are moved along with them.
TEST(PropertyValueTest, AlternativesKeepTheirIndexOrder)
{
    struct Case
    {
        const char* name;
        PropertyValue value;
        int kind;
    };
    // The explicit integer types choose between kinds 1 and 8. The wide literal guards against a
    // C++ trap: a pointer converts implicitly to bool, so without a fitting constructor L"abc"
    // could end up as kind 3 instead of 2.
    const Case cases[] = {
        {"default", PropertyValue(), 0},
        {"int32", PropertyValue(std::int32_t{5}), 1},
        {"wide string literal", PropertyValue(L"abc"), 2},
        {"bool", PropertyValue(true), 3},
        {"byte array", PropertyValue(Bytes({1})), 4},
        {"int vector", PropertyValue(std::vector<std::int32_t>{1}), 5},
        {"string vector", PropertyValue(std::vector<std::wstring>{L"a"}), 6},
        {"bool vector", PropertyValue(std::vector<bool>{true}), 7},
        {"int64", PropertyValue(std::int64_t{5}), 8},
        {"byte array vector", PropertyValue(std::vector<ByteArray>{}), 9},
        {"int64 vector", PropertyValue(std::vector<std::int64_t>{}), 10},
        {"double", PropertyValue(1.5), 11},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.kind, c.value.Kind()) << c.name;
        // Only kind 0 counts as undefined; empty vectors, as in the rows for 9 and 10, are defined
        // values.
        EXPECT_EQ(c.kind != 0, c.value.IsDefined()) << c.name;
    }
}

TEST(PropertyValueTest, EqualityFollowsKindAndValueRules)
{
    // In plain C++ a NaN is unequal to itself. Here two NaNs must compare equal, otherwise setting
    // the same NaN again would look like a change.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Infinity minus infinity is NaN, so a test on the size of the difference alone would call two
    // equal infinities different.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* name;
        PropertyValue a;
        PropertyValue b;
        bool equal;
    };
    // Values of different kinds are never equal, even int 5 and int64 5. Doubles are compared with
    // an absolute bound: 1e-300 and 2e-300 are equal despite a factor of two, while a difference
    // of about 1e-7 must count. The row with 1e-17 has no difference left, because the sum already
    // rounds to 1.0. Byte arrays compare by size and content, not by the block that holds them.
    const Case cases[] = {
        {"two undefined", PropertyValue(), PropertyValue(), true},
        {"undefined vs int 0", PropertyValue(), PropertyValue(0), false},
        {"undefined vs empty string", PropertyValue(), PropertyValue(L""), false},
        {"int vs int64 of same number", PropertyValue(5), PropertyValue(std::int64_t{5}), false},
        {"int vs bool", PropertyValue(1), PropertyValue(true), false},
        {"equal strings", PropertyValue(L"abc"), PropertyValue(L"abc"), true},
        {"strings differing in length", PropertyValue(L"abc"), PropertyValue(L"ab"), false},
        {"1.0 and 1.0 + 1e-17", PropertyValue(1.0), PropertyValue(1.0 + 1e-17), true},
        {"1e-300 and 2e-300 (absolute bound)", PropertyValue(1e-300), PropertyValue(2e-300), true},
        {"1.0 and 1.0000001", PropertyValue(1.0), PropertyValue(1.0000001), false},
        {"equal infinities", PropertyValue(inf), PropertyValue(inf), true},
        {"opposite infinities", PropertyValue(inf), PropertyValue(-inf), false},
        {"two NaNs", PropertyValue(nan), PropertyValue(nan), true},
        {"NaN and a number", PropertyValue(nan), PropertyValue(0.0), false},
        {"same bytes in different blocks", PropertyValue(Bytes({1, 2, 3})), PropertyValue(Bytes({1, 2, 3})), true},
        {"two empty byte arrays", PropertyValue(ByteArray()), PropertyValue(ByteArray()), true},
        {"byte arrays differing in one byte", PropertyValue(Bytes({1, 2})), PropertyValue(Bytes({1, 3})), false},
        {"byte arrays differing in size", PropertyValue(Bytes({1})), PropertyValue(Bytes({1, 0})), false},
        {"equal int vectors", PropertyValue(std::vector<std::int32_t>{1, 2}),
         PropertyValue(std::vector<std::int32_t>{1, 2}), true},
        {"int vectors of different length", PropertyValue(std::vector<std::int32_t>{1, 2}),
         PropertyValue(std::vector<std::int32_t>{1, 2, 3}), false},
        {"bool vectors differing in one bit", PropertyValue(std::vector<bool>{true, false}),
         PropertyValue(std::vector<bool>{true, true}), false},
        {"equal byte-array vectors", PropertyValue(std::vector<ByteArray>{Bytes({9})}),
         PropertyValue(std::vector<ByteArray>{Bytes({9})}), true},
        {"string vectors", PropertyValue(std::vector<std::wstring>{L"a", L"b"}),
         PropertyValue(std::vector<std::wstring>{L"a", L"c"}), false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.equal, c.a == c.b) << c.name;
        // Comparing in both directions, and with the inequality operator below, keeps the relation
        // symmetric and the two operators in agreement.
        EXPECT_EQ(c.equal, c.b == c.a) << c.name << " (reversed)";
        EXPECT_EQ(!c.equal, c.a != c.b) << c.name;
    }
}

TEST(PropertyTypeTableTest, TypeCodesMapToKindAndOperations)
{
    struct Case
    {
        // Type part of the flags, before it is shifted into the upper 32 bits.
        std::uint32_t code;
        bool storable;
        // Not looked at, like the operation, when storable is false.
        int kind;
        StorageOperation operation;
    };
    // A code is a type bit, plus 0x40 for a vector, plus an encryption bit. So 0x42 is an int
    // vector and 0xc2 the same with 0x80 added. Bits 0x80 and 0x100 lead to the same operation
    // wherever both are storable, but 0x160 is storable and 0xe0 is not. Bit 0x200 selects the
    // external operations for strings and byte-array vectors, while a single byte array, 0x220,
    // shares the operation of 0xa0 and 0x120.
    const Case cases[] = {
        {0x1, true, qvsettings::KindDouble, StorageOperation::Double},
        {0x2, true, qvsettings::KindInt, StorageOperation::Int},
        {0x4, true, qvsettings::KindInt64, StorageOperation::Int64},
        {0x8, true, qvsettings::KindString, StorageOperation::String},
        {0x10, true, qvsettings::KindBool, StorageOperation::BoolAsInt},
        {0x20, true, qvsettings::KindByteArray, StorageOperation::Binary},
        {0x42, true, qvsettings::KindIntVector, StorageOperation::IntVector},
        {0x44, true, qvsettings::KindInt64Vector, StorageOperation::Int64Vector},
        {0x48, true, qvsettings::KindStringVector, StorageOperation::StringVector},
        {0x50, true, qvsettings::KindBoolVector, StorageOperation::BoolVector},
        {0x60, true, qvsettings::KindByteArrayVector, StorageOperation::BinaryVector},
        {0x88, true, qvsettings::KindString, StorageOperation::CryptedString},
        {0x108, true, qvsettings::KindString, StorageOperation::CryptedString},
        {0xa0, true, qvsettings::KindByteArray, StorageOperation::CryptedByteArray},
        {0x120, true, qvsettings::KindByteArray, StorageOperation::CryptedByteArray},
        {0x220, true, qvsettings::KindByteArray, StorageOperation::CryptedByteArray},
        {0xc2, true, qvsettings::KindIntVector, StorageOperation::CryptedIntVector},
        {0x142, true, qvsettings::KindIntVector, StorageOperation::CryptedIntVector},
        {0xc8, true, qvsettings::KindStringVector, StorageOperation::CryptedStringVector},
        {0x148, true, qvsettings::KindStringVector, StorageOperation::CryptedStringVector},
        {0x160, true, qvsettings::KindByteArrayVector, StorageOperation::CryptedBinaryVector},
        {0x208, true, qvsettings::KindString, StorageOperation::ExternalCryptedString},
        {0x260, true, qvsettings::KindByteArrayVector, StorageOperation::ExternalCryptedBinaryVector},
        // Not storable: memory only.
        {0x0, false, 0, {}},
        {0xd0, false, 0, {}},   // bool vector with the built-in key
        {0xe0, false, 0, {}},   // byte-array vector with the built-in key
        {0x89, false, 0, {}},   // two type bits
        {0x408, false, 0, {}},  // unknown encryption bit
        {0x90, false, 0, {}},   // encrypted bool
    };
    for (const auto& c : cases)
    {
        // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. The
        // 0x4001 sets bits in the lower half, which must not influence the lookup.
        const auto entry = PropertyTypeTable::Lookup(static_cast<qvsettings::PropertyFlags>(c.code) << 32 | 0x4001);
        // A wrong result ends the whole test here, so later codes are not checked. Rows that are
        // rightly not storable pass this line and skip the block below.
        ASSERT_EQ(c.storable, entry.has_value()) << std::hex << "code 0x" << c.code;
        if (entry)
        {
            EXPECT_EQ(c.kind, entry->kind) << std::hex << "code 0x" << c.code;
            EXPECT_EQ(c.operation, entry->operation) << std::hex << "code 0x" << c.code;
        }
    }
}

// Unlike Lookup, this ignores whether the combination can be stored: 0xd0 has no table entry but
// still expects a bool vector. The result is -1 when the type bits name no single kind, as with no
// type (0x0), two types (0x3) or a vector of doubles (0x41).
TEST(PropertyTypeTableTest, ExpectedKindComesFromTheTypeBitsAlone)
{
    struct Case
    {
        std::uint32_t code;
        int kind;
    };
    const Case cases[] = {
        {0x2, qvsettings::KindInt},
        {0x88, qvsettings::KindString},
        {0xd0, qvsettings::KindBoolVector},
        {0x42, qvsettings::KindIntVector},
        {0x1, qvsettings::KindDouble},
        {0x41, -1},
        {0x0, -1},
        {0x3, -1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.kind, PropertyTypeTable::ExpectedKind(static_cast<qvsettings::PropertyFlags>(c.code) << 32))
            << std::hex << "code 0x" << c.code;
    }
}

// Bools have no line type of their own in the file; they are read from and written to int32 lines.
TEST(PropertyTypeTableTest, BoolTravelsThroughTheIntegerOperations)
{
    qvsettingstest::TempDir dir;
    const std::string path = dir / "settings.conf";
    qvsettingstest::WriteFile(path, std::string("Quorvantis settings file\n") +
                                        qvsettings::StorageTextfileBackend::kCommentLine +
                                        "\n\n\n[int32] Two = 2\n[int32] Zero = 0\n");
    const qvsettings::PropertyFlags boolFlags = qvsettings::PropertyFlag::TypeBool;
    {
        // Lives only inside this block, so the storage object is gone before the file is read back
        // below.
        auto storage = qvsettingstest::MakeStorage(path);
        // Any nonzero number should read as true, which is why the file holds 2 and not 1.
        EXPECT_EQ(PropertyValue(true), PropertyTypeTable::Load(*storage, L"Two", boolFlags));
        EXPECT_EQ(PropertyValue(false), PropertyTypeTable::Load(*storage, L"Zero", boolFlags));
        EXPECT_EQ(PropertyTypeTable::SaveResult::Saved,
                  PropertyTypeTable::Save(*storage, L"Three", PropertyValue(true), boolFlags));
        // The integer 1 is not converted for a bool key, although the file would store true as 1
        // as well. The kind has to match exactly.
        EXPECT_EQ(PropertyTypeTable::SaveResult::KindMismatch,
                  PropertyTypeTable::Save(*storage, L"Four", PropertyValue(1), boolFlags));
        // The value has the right kind for code 0xd0, so the refusal comes from the missing table
        // entry and not from a mismatch.
        EXPECT_EQ(PropertyTypeTable::SaveResult::NotStorable,
                  PropertyTypeTable::Save(*storage, L"Five", PropertyValue(std::vector<bool>{true}),
                                          qvsettings::PropertyFlags{0xd0} << 32));
    }
    const std::string text = qvsettingstest::ReadFile(path);
    // True is normalised to 1 and saved under the int32 tag.
    EXPECT_NE(std::string::npos, text.find("[int32] Three = 1\n")) << text;
    // A refused save must leave no trace, not even the key name.
    EXPECT_EQ(std::string::npos, text.find("Four")) << text;
    EXPECT_EQ(std::string::npos, text.find("Five")) << text;
}

}  // namespace
