/*
 * Checks how values are tagged with D-Bus types, which signatures come out of them, and which
 * names and strings are accepted. A Variant carries two separate things: the kind of C++ value it
 * holds and a type index for its D-Bus type. Wrapping a Variant together with an index changes
 * only the second, and Connection::SignatureOf needs the two to agree. The tests are tables and
 * single calls that share no state, so they can run in any order.
 */
#include "foundation/qvdbus/Variant.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <variant>

#include "foundation/qvdbus/Connection.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvdbus/Names.h"

namespace
{

using namespace qvdbus;

TEST(DBusVariant, TypeCodesAndIndexes)
{
    // The position in this string is the type index. 'a' stands at both 14 and 16, so a code alone
    // does not identify an index.
    const std::string codes = "bynqiuxtdsogvraeah";
    for (std::int32_t index = 0; index <= 17; ++index)
    {
        EXPECT_EQ(Variant::TypeCodeForIndex(index), codes[static_cast<std::size_t>(index)]) << index;
    }
    EXPECT_EQ(Variant::TypeCodeForIndex(18), '\0');
    // The two lookups are not inverses: index 15 gives 'e', but 'e' gives 16, and 16 gives 'a',
    // which leads back to 14. Codes without an entry, such as '(', give 18, the index of an empty
    // Variant.
    const std::pair<char, std::int32_t> byCode[] = {
        {'a', 14}, {'b', 0}, {'d', 8}, {'e', 16}, {'g', 11}, {'h', 17}, {'i', 4}, {'n', 2},  {'o', 10}, {'q', 3},
        {'r', 13}, {'s', 9}, {'t', 7}, {'u', 5},  {'v', 12}, {'x', 6},  {'y', 1}, {'z', 18}, {'(', 18}};
    for (const auto& [code, index] : byCode)
    {
        EXPECT_EQ(Variant::TypeIndexForCode(code), index) << code;
    }
    // Index 16 has the code 'a' but no signature text of its own.
    EXPECT_EQ(Variant::TypeSignatureText(16), "");
    EXPECT_EQ(Variant::TypeSignatureText(17), "h");
    EXPECT_EQ(Variant::TypeSignatureText(15), "e");
    EXPECT_EQ(Variant::TypeSignatureText(18), "");
}

TEST(DBusVariant, ConstructionKeepsKindAndIndex)
{
    const Variant empty;
    EXPECT_EQ(empty.GetTypeIndex(), 18);
    EXPECT_EQ(empty.GetTypeCode(), '\0');
    EXPECT_EQ(empty.GetKindIndex(), 0);
    EXPECT_EQ(Variant("text").GetTypeIndex(), TypeString);
    EXPECT_EQ(Variant(std::uint16_t{1}).GetTypeIndex(), TypeUInt16);
    EXPECT_EQ(Variant(ObjectPath("/a")).GetTypeIndex(), TypeObjectPath);
    const Variant list(VariantList{Variant(1)});
    EXPECT_EQ(list.GetKindIndex(), 12);
    // The new index leaves the held list alone, so the kind stays 12.
    const Variant asArray(list, TypeArray);
    EXPECT_EQ(asArray.GetTypeIndex(), TypeArray);
    EXPECT_EQ(asArray.GetKindIndex(), 12);
}

TEST(DBusVariant, CastOfTheWrongKindThrowsWithBothTypes)
{
    const Variant text("seven");
    try
    {
        (void)VariantCast<std::uint32_t>(text);
        FAIL() << "no exception";
    }
    catch (const BadVariantCastException& error)
    {
        // The text of typeid names differs between compilers, so the expected message is built
        // from typeid too.
        EXPECT_EQ(std::string(error.what()),
                  std::string("DBus: Error in casting variant from s to ") + typeid(std::uint32_t).name());
    }
    EXPECT_EQ(VariantCast<std::string>(text), "seven");
    EXPECT_THROW((void)VariantCast<VariantMap>(Variant(VariantList{})), DBusException);
}

TEST(DBusVariant, SignaturesOfWhatCanBeWritten)
{
    const Variant strings(VariantList{Variant("a"), Variant("b")}, TypeArray);
    const Variant mixed(VariantList{Variant(1), Variant("b")}, TypeArray);
    // An entry's signature takes the type of its value, here int32, which gives a{si}; a
    // VariantMap gives a{sv} whatever it holds.
    const Variant entries(VariantList{Variant(Variant(VariantPair("k", Variant(1))), TypeDictEntry)}, TypeArray);
    const Variant nested(VariantList{strings, strings}, TypeArray);
    const Variant structure(VariantList{Variant(1), strings}, TypeStruct);
    const struct
    {
        const char* name;
        Variant value;
        // Empty where the value has no signature to be written with, as for a mixed array (i, then
        // s) or an empty one, which has no element to give a type.
        std::string signature;
    } cases[] = {
        {"int32", Variant(5), "i"},
        {"descriptor", Variant(Variant(3), TypeUnixFd), "h"},
        {"array of strings", strings, "as"},
        {"array of arrays", nested, "aas"},
        {"array of entries", entries, "a{si}"},
        {"structure", structure, "(ias)"},
        {"map", Variant(Variant(VariantMap{{"a", Variant(1)}}), TypeDictionary), "a{sv}"},
        {"empty map", Variant(Variant(VariantMap{}), TypeDictionary), "a{sv}"},
        {"variant of int", Variant(Variant(1), TypeVariant), "v"},
        {"variant of a list", Variant(Variant(VariantList{Variant(1)}), TypeVariant), "v"},
        {"mixed array", mixed, ""},
        {"empty array", Variant(Variant(VariantList{}), TypeArray), ""},
        {"empty structure", Variant(Variant(VariantList{}), TypeStruct), ""},
        {"entry outside an array", Variant(Variant(VariantPair("k", Variant(1))), TypeDictEntry), ""},
        {"variant of an empty list", Variant(Variant(VariantList{}), TypeVariant), ""},
        {"invalid UTF-8", Variant(std::string("\xff\xfe")), ""},
        {"invalid object path", Variant(ObjectPath("no/slash")), ""},
        {"invalid signature", Variant(Signature("a{")), ""},
        {"nothing", Variant(), ""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Connection::SignatureOf(c.value), c.signature) << c.name;
    }
    // A basic index over another kind is a programming error: it throws
    // before anything reaches libdbus.
    EXPECT_THROW((void)Connection::SignatureOf(Variant(Variant("x"), TypeInt32)), std::bad_variant_access);
    // A container index over a plain value throws a different exception from the basic index
    // above.
    EXPECT_THROW((void)Connection::SignatureOf(Variant(Variant(1), TypeArray)), BadVariantCastException);
}

TEST(DBusNames, WhatLibdbusAccepts)
{
    EXPECT_TRUE(names::IsValidBusName("org.freedesktop.login1"));
    // Elements of a unique name, after the colon, may start with a digit; those of other bus names
    // may not.
    EXPECT_TRUE(names::IsValidBusName(":1.42"));
    EXPECT_FALSE(names::IsValidBusName("org"));
    EXPECT_FALSE(names::IsValidBusName("org.1abc"));
    EXPECT_FALSE(names::IsValidBusName("org..x"));
    EXPECT_FALSE(names::IsValidBusName("org.x'"));
    // The root is the one path that may end with a slash.
    EXPECT_TRUE(names::IsValidObjectPath("/"));
    EXPECT_TRUE(names::IsValidObjectPath("/org/freedesktop/login1/session/_32"));
    EXPECT_FALSE(names::IsValidObjectPath("/org/"));
    EXPECT_FALSE(names::IsValidObjectPath("//org"));
    EXPECT_FALSE(names::IsValidObjectPath("/org-x"));
    EXPECT_TRUE(names::IsValidInterfaceName("org.freedesktop.DBus.Properties"));
    EXPECT_FALSE(names::IsValidInterfaceName("org.freedesktop.9"));
    EXPECT_TRUE(names::IsValidMemberName("GetToken"));
    EXPECT_FALSE(names::IsValidMemberName("Get.Token"));
    EXPECT_TRUE(names::IsValidSignature("a{sv}(ias)v"));
    // The key of a dictionary entry must be a basic type, and a variant is not one.
    EXPECT_FALSE(names::IsValidSignature("a{vs}"));
    EXPECT_FALSE(names::IsValidSignature("()"));
    // The literal is split because "\x9fe" would be read as a single, longer hex escape.
    EXPECT_TRUE(
        names::IsValidUtf8("gr\xc3\xbc\xc3\x9f"
                           "e"));
    // An overlong encoding of the zero character.
    EXPECT_FALSE(names::IsValidUtf8("\xc0\x80"));
    // Encodes U+D800, a surrogate, which UTF-8 does not allow.
    EXPECT_FALSE(names::IsValidUtf8("\xed\xa0\x80"));
}

}  // namespace
