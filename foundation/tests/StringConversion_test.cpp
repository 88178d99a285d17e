#include "foundation/qvstd/StringConversion.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/qvstd/CException.h"

namespace
{

using namespace std::string_literals;

std::string Hex(const std::string& bytes)
{
    std::string out;
    char buf[4];
    for (unsigned char c : bytes)
    {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
    }
    return out;
}

std::string Hex(const std::wstring& text)
{
    std::string out;
    char buf[12];
    for (wchar_t c : text)
    {
        std::snprintf(buf, sizeof buf, "%X ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

std::string Hex(const std::u16string& text)
{
    std::string out;
    char buf[8];
    for (char16_t c : text)
    {
        std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

// ---- UTF-8 -> wide ---------------------------------------------------------

struct Utf8Case
{
    const char* name;
    std::string input;
    std::wstring skipped;  // result with invalid sequences dropped
    bool valid;
};

const std::vector<Utf8Case>& Utf8Cases()
{
    static const std::vector<Utf8Case> cases = {
        {"empty", "", L"", true},
        {"ascii", "abc", L"abc", true},
        {"two-byte", "\xC3\xA4", L"\u00E4", true},
        {"three-byte", "\xE2\x82\xAC", L"\u20AC", true},
        {"four-byte", "\xF0\x9F\x98\x80", L"\U0001F600", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", L"\U0010FFFF", true},
        {"lone continuation byte",
         "a\x80"
         "b",
         L"ab", false},
        {"byte FF",
         "a\xFF"
         "b",
         L"ab", false},
        {"truncated three-byte at end", "ab\xE2\x82", L"ab", false},
        // A broken sequence never swallows the valid character after it.
        {"truncated two-byte before ascii",
         "\xC3"
         "a",
         L"a", false},
        {"truncated four-byte before euro", "\xF0\x9F\xE2\x82\xAC", L"\u20AC", false},
        {"overlong slash",
         "a\xC0\xAF"
         "b",
         L"ab", false},
        {"overlong three-byte NUL",
         "\xE0\x80\x80"
         "x",
         L"x", false},
        {"encoded surrogate",
         "a\xED\xA0\x80"
         "b",
         L"ab", false},
        {"above 10FFFF",
         "a\xF4\x90\x80\x80"
         "b",
         L"ab", false},
        {"invalid between valid", "\xC3\xA4\xFE\xE2\x82\xAC", L"\u00E4\u20AC", false},
    };
    return cases;
}

TEST(StringConversionTest, Utf8ToWideSkipsInvalidSequences)
{
    for (const auto& c : Utf8Cases())
    {
        EXPECT_EQ(qvstd::Utf8ToWide(c.input), c.skipped) << c.name << ": " << Hex(qvstd::Utf8ToWide(c.input));
    }
}

TEST(StringConversionTest, Utf8ToWideCheckedTable)
{
    for (const auto& c : Utf8Cases())
    {
        boost::system::error_code ec = make_error_code(boost::system::errc::io_error);  // must be cleared
        const std::wstring strict = qvstd::Utf8ToWideChecked(c.input, ec, false);
        EXPECT_EQ(!ec, c.valid) << c.name;
        EXPECT_EQ(strict, c.valid ? c.skipped : L"") << c.name;
        if (!c.valid)
        {
            EXPECT_EQ(&ec.category(), &qvstd::GetStringConversionErrorCategory()) << c.name;
            EXPECT_EQ(ec.value(), 1) << c.name;
        }

        boost::system::error_code keepEc;
        EXPECT_EQ(qvstd::Utf8ToWideChecked(c.input, keepEc, true), c.skipped) << c.name;
        EXPECT_EQ(!keepEc, c.valid) << c.name;

        EXPECT_EQ(qvstd::Utf8ToWideChecked(c.input), c.valid ? c.skipped : L"") << c.name;
    }
}

// Each byte outside a valid sequence becomes U+FFFD, and nothing after it
// is lost; valid text (every valid case of the table above) is unchanged.
TEST(StringConversionTest, ToValidUtf8ReplacesEachInvalidByte)
{
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"Ren\xE9 Dupont", "Ren" + r + " Dupont"},  // Latin-1
        {"\xC3"
         "a",
         r + "a"},
        {"ab\xE2\x82", "ab" + r + r},
        {"\xF0\x9F\xE2\x82\xAC", r + r + "\xE2\x82\xAC"},
        {"a\xC0\xAF"
         "b",
         "a" + r + r + "b"},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xFF\xFE", r + r},
        {"nul\0byte"s, "nul\0byte"s},
    };
    for (const auto& [input, expected] : cases)
    {
        EXPECT_EQ(qvstd::ToValidUtf8(input), expected) << Hex(input);
    }
    for (const auto& c : Utf8Cases())
    {
        if (c.valid)
        {
            EXPECT_EQ(qvstd::ToValidUtf8(c.input), c.input) << c.name;
        }
    }
    std::mt19937 rng(20240602);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 20000; ++i)
    {
        std::string input(static_cast<std::size_t>(i % 17), '\0');
        for (auto& ch : input)
        {
            ch = static_cast<char>(i % 2 == 0 ? byte(rng) : 0x80 + byte(rng) % 0x78);
        }
        const std::string valid = qvstd::ToValidUtf8(input);
        boost::system::error_code ec;
        qvstd::Utf8ToWideChecked(valid.substr(0, valid.find('\0')), ec);
        ASSERT_FALSE(ec) << Hex(input);
        ASSERT_EQ(qvstd::ToValidUtf8(valid), valid) << Hex(input);
    }
}

// ---- wide -> UTF-8 ---------------------------------------------------------

struct WideCase
{
    const char* name;
    std::wstring input;
    std::string skipped;
    bool valid;
};

const std::vector<WideCase>& WideCases()
{
    static const std::vector<WideCase> cases = {
        {"empty", L"", "", true},
        {"ascii", L"abc", "abc", true},
        {"euro", L"\u20AC", "\xE2\x82\xAC", true},
        {"astral", L"\U0001F600", "\xF0\x9F\x98\x80", true},
        {"unpaired high surrogate", L"a"s + wchar_t(0xD800) + L"b", "ab", false},
        {"unpaired low surrogate", L"a"s + wchar_t(0xDFFF) + L"b", "ab", false},
        {"surrogate pair as two code points", L""s + wchar_t(0xD83D) + wchar_t(0xDE00), "", false},
        {"above 10FFFF", L"a"s + wchar_t(0x110000) + L"b", "ab", false},
        {"negative wchar_t", L"a"s + static_cast<wchar_t>(-1) + L"b", "ab", false},
    };
    return cases;
}

TEST(StringConversionTest, WideToUtf8Table)
{
    for (const auto& c : WideCases())
    {
        EXPECT_EQ(qvstd::WideToUtf8(c.input), c.skipped) << c.name << ": " << Hex(qvstd::WideToUtf8(c.input));

        boost::system::error_code ec;
        EXPECT_EQ(qvstd::WideToUtf8Checked(c.input, ec, false), c.valid ? c.skipped : "") << c.name;
        EXPECT_EQ(!ec, c.valid) << c.name;
        EXPECT_EQ(qvstd::WideToUtf8Checked(c.input, true), c.skipped) << c.name;
        EXPECT_EQ(qvstd::WideToUtf8Checked(c.input), c.valid ? c.skipped : "") << c.name;
    }
}

// Whatever the input, the skipping conversions give valid text: converting
// their result again reports no error and changes nothing.
TEST(StringConversionTest, SeededRandomInputGivesValidText)
{
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<int> len(0, 24);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::uint32_t> unit(0, 0x11FFFF);
    for (int i = 0; i < 20000; ++i)
    {
        std::string narrow(static_cast<std::size_t>(len(rng)), '\0');
        for (auto& ch : narrow)
        {
            // Bias towards lead and continuation bytes, where the bugs are.
            ch = static_cast<char>(i % 2 == 0 ? byte(rng) : 0x80 + byte(rng) % 0x78);
        }
        const std::wstring wide = qvstd::Utf8ToWide(narrow);
        boost::system::error_code ec;
        const std::string back = qvstd::WideToUtf8Checked(wide, ec, false);
        ASSERT_FALSE(ec) << "input " << Hex(narrow);
        ASSERT_EQ(qvstd::Utf8ToWide(back), wide.substr(0, wide.find(L'\0'))) << "input " << Hex(narrow);

        std::wstring units(static_cast<std::size_t>(len(rng)), L'\0');
        for (auto& u : units)
        {
            u = static_cast<wchar_t>(unit(rng));
        }
        const std::u16string utf16 = qvstd::WideToUtf16(units);
        const std::wstring again = qvstd::Utf16ToWide(utf16);
        ASSERT_EQ(qvstd::WideToUtf16(again), utf16) << "input " << Hex(units);
        ASSERT_EQ(qvstd::Utf16ToWide(qvstd::Utf8ToUtf16(qvstd::WideToUtf8(units))), again) << "input " << Hex(units);
    }
}

TEST(StringConversionTest, CheckedFormsCutAtFirstNul)
{
    EXPECT_EQ(qvstd::Utf8ToWideChecked("ab\0cd"s), L"ab");
    EXPECT_EQ(qvstd::WideToUtf8Checked(L"ab\0cd"s), "ab");
    EXPECT_EQ(qvstd::Utf8ToWideChecked("a\xFF"
                                       "b\0c"s,
                                       true),
              L"ab");
    // The plain forms keep the NUL.
    EXPECT_EQ(qvstd::Utf8ToWide("ab\0cd"s), L"ab\0cd"s);
    EXPECT_EQ(qvstd::WideToUtf8(L"ab\0cd"s), "ab\0cd"s);
}

// ---- UTF-16 ----------------------------------------------------------------

TEST(StringConversionTest, Utf16ToWideTable)
{
    struct Case
    {
        const char* name;
        std::u16string input;
        std::wstring expected;
    };
    const Case cases[] = {
        {"empty", u"", L""},
        {"bmp", u"a\u00E4\u20AC", L"a\u00E4\u20AC"},
        {"pair", u"\U0001F600", L"\U0001F600"},
        {"lone high", u"a"s + char16_t(0xD83D) + u"b", L"ab"},
        {"lone high at end", u"a"s + char16_t(0xD83D), L"a"},
        {"lone low", u"a"s + char16_t(0xDE00) + u"b", L"ab"},
        {"reversed pair", u""s + char16_t(0xDE00) + char16_t(0xD83D) + u"x", L"x"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvstd::Utf16ToWide(c.input), c.expected) << c.name << ": " << Hex(qvstd::Utf16ToWide(c.input));
    }
}

TEST(StringConversionTest, WideToUtf16Table)
{
    struct Case
    {
        const char* name;
        std::wstring input;
        std::u16string expected;
    };
    const Case cases[] = {
        {"empty", L"", u""},
        {"bmp", L"a\u20AC", u"a\u20AC"},
        {"astral becomes a pair", L"\U0001F600", u""s + char16_t(0xD83D) + char16_t(0xDE00)},
        {"surrogate code point", L"a"s + wchar_t(0xDC00) + L"b", u"ab"},
        {"above 10FFFF", L"a"s + wchar_t(0x7FFFFFFF) + L"b", u"ab"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvstd::WideToUtf16(c.input), c.expected) << c.name << ": " << Hex(qvstd::WideToUtf16(c.input));
    }
}

TEST(StringConversionTest, Utf8Utf16RoundTrip)
{
    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xF0\x9F\x98\x80";
    EXPECT_EQ(qvstd::Utf16ToUtf8(qvstd::Utf8ToUtf16(text)), text);
    EXPECT_EQ(qvstd::Utf8ToUtf16("a\xFF"), u"a");
}

// ---- error category --------------------------------------------------------

TEST(StringConversionTest, ErrorCategory)
{
    const auto& cat = qvstd::GetStringConversionErrorCategory();
    EXPECT_STREQ(cat.name(), "string conversion error");
    EXPECT_EQ(cat.message(0), "success");
    EXPECT_EQ(cat.message(1), "boost::locale::conv::conversion_error");
    EXPECT_EQ(cat.message(7), "unknown error value in StringConversionErrorCategory::message");
    EXPECT_EQ(&cat, &qvstd::StringConversionErrorCategory::Instance());
}

// ---- hex, Base64, integers -------------------------------------------------

TEST(StringConversionTest, ToHexString)
{
    const unsigned char bytes[] = {0x01, 0xAB};
    EXPECT_EQ(qvstd::ToHexString(bytes, 2, false), L"0x01ab");
    EXPECT_EQ(qvstd::ToHexString(bytes, 2, true), L"0xab01");
    EXPECT_EQ(qvstd::ToHexString(bytes, 0, false), L"");
    EXPECT_EQ(qvstd::ToHexString(bytes, 0, true), L"");
    const unsigned char ff[] = {0xFF, 0x00, 0x10};
    EXPECT_EQ(qvstd::ToHexString(ff, 3), L"0xff0010");
}

TEST(StringConversionTest, Base64DecodeTable)
{
    struct Case
    {
        const char* name;
        std::string input;
        std::vector<unsigned char> expected;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"four chars", "TWFu", {'M', 'a', 'n'}},
        {"one pad", "TWE=", {'M', 'a'}},
        {"two pads", "TQ==", {'M'}},
        {"no pad, three left", "TWE", {'M', 'a'}},
        {"no pad, two left", "TQ", {'M'}},
        {"one value alone emits nothing", "T", {}},
        {"five values", "TWFuT", {'M', 'a', 'n'}},
        {"blank inside", "TW E=", {'M', 'a'}},
        {"newline and tab", "TW\nF\tu", {'M', 'a', 'n'}},
        {"asterisk stops", "TW*Fu", {'M'}},
        {"pad stops early", "TQ==TWFu", {'M'}},
        {"url-safe minus underscore", "-_", {0xFB}},
        {"standard plus slash", "+/", {0xFB}},
        {"mixed alphabets", "+_-/", {0xFB, 0xFF, 0xBF}},
        {"all ones", "////", {0xFF, 0xFF, 0xFF}},
        {"high byte stops",
         "TW\xC3\xA4"
         "Fu",
         {'M'}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvstd::Base64Decode(c.input), c.expected) << c.name;
    }
}

struct IntCase
{
    const char* name;
    std::string text;
    std::int32_t expected;
};

const std::vector<IntCase>& IntCases()
{
    static const std::int32_t kDef = -77;
    static const std::vector<IntCase> cases = {
        {"zero", "0", 0},
        {"plain", "123", 123},
        {"plus", "+42", 42},
        {"minus", "-42", -42},
        {"leading zeros", "007", 7},
        {"max", "2147483647", 2147483647},
        {"max plus one", "2147483648", kDef},
        {"min", "-2147483648", INT32_MIN},
        {"min minus one", "-2147483649", kDef},
        {"way beyond 64 bits", "99999999999999999999999", kDef},
        {"empty", "", kDef},
        {"leading blank", " 5", kDef},
        {"leading tab", "\t5", kDef},
        {"trailing blank", "5 ", kDef},
        {"sign alone", "-", 0},
        {"plus alone", "+", 0},
        {"double sign", "--5", kDef},
        {"sign after digit", "5-", kDef},
        {"hex prefix", "0x1A", kDef},
        {"letters", "12a", kDef},
        {"decimal point", "1.5", kDef},
        {"blank after sign", "- 5", kDef},
    };
    return cases;
}

TEST(StringConversionTest, ParseIntOrTable)
{
    for (const auto& c : IntCases())
    {
        EXPECT_EQ(qvstd::ParseIntOr(c.text, -77), c.expected) << "narrow " << c.name;
        EXPECT_EQ(qvstd::ParseIntOr(qvstd::Utf8ToWide(c.text), -77), c.expected) << "wide " << c.name;
    }
    EXPECT_EQ(qvstd::ParseIntOr(static_cast<const char*>(nullptr), 3), 3);
    EXPECT_EQ(qvstd::ParseIntOr(L"12", 3), 12);
}

TEST(StringConversionTest, FormatLong)
{
    EXPECT_EQ(qvstd::FormatLong(0), L"0");
    EXPECT_EQ(qvstd::FormatLong(-5), L"-5");
    EXPECT_EQ(qvstd::FormatLong(INT64_MAX), L"9223372036854775807");
    EXPECT_EQ(qvstd::FormatLong(INT64_MIN), L"-9223372036854775808");
}

// ---- UUIDs -----------------------------------------------------------------

TEST(StringConversionTest, UuidStyles)
{
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
    {
        bytes[i] = static_cast<unsigned char>(i * 0x11);
    }
    struct Case
    {
        int style;
        std::wstring expected;
    };
    const Case cases[] = {
        {0, L"{00112233-4455-6677-8899-aabbccddeeff}"}, {1, L"00112233445566778899aabbccddeeff"},
        {2, L"00112233-4455-6677-8899-aabbccddeeff"},   {-1, L"00112233-4455-6677-8899-aabbccddeeff"},
        {42, L"00112233-4455-6677-8899-aabbccddeeff"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvstd::UuidToWString(bytes, c.style), c.expected) << "style " << c.style;
        EXPECT_EQ(qvstd::UuidToString(bytes, c.style), qvstd::WideToUtf8(c.expected)) << "style " << c.style;
    }
    EXPECT_EQ(qvstd::UuidToWString(bytes, 0).size(), 38u);

    boost::uuids::uuid uuid;
    std::copy(std::begin(bytes), std::end(bytes), uuid.begin());
    EXPECT_EQ(qvstd::UuidToString(uuid, 2), boost::uuids::to_string(uuid));
}

TEST(StringConversionTest, RandomUuidIsVersion4AndFresh)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i)
    {
        const auto uuid = qvstd::GenerateRandomUuid();
        EXPECT_EQ(uuid.data[6] >> 4, 4) << "version nibble";
        EXPECT_EQ(uuid.data[8] >> 6, 2) << "variant bits";
        EXPECT_EQ(uuid.version(), boost::uuids::uuid::version_random_number_based);
        EXPECT_EQ(uuid.variant(), boost::uuids::uuid::variant_rfc_4122);
        seen.insert(qvstd::UuidToString(uuid, 1));
    }
    EXPECT_EQ(seen.size(), 64u);
}

// ---- exception -------------------------------------------------------------

TEST(CExceptionTest, Constructors)
{
    struct Case
    {
        const char* name;
        qvstd::CException e;
        std::string what;
        std::int32_t code;
    };
    const Case cases[] = {
        {"utf-8", qvstd::CException("bad input"), "bad input", 0},
        {"std::string", qvstd::CException(std::string("x")), "x", 0},
        {"wide", qvstd::CException(L"gr\u00FC\u00DF"), "gr\xC3\xBC\xC3\x9F", 0},
        {"wide that does not convert", qvstd::CException(L"a"s + wchar_t(0xD800)), "", 0},
        {"code alone", qvstd::CException(17), "", 17},
        {"code and text", qvstd::CException(-3, "neg"), "neg", -3},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(std::string(c.e.what()), c.what) << c.name;
        EXPECT_EQ(c.e.GetErrorCode(), c.code) << c.name;
    }
}

TEST(CExceptionTest, CaughtAsStdException)
{
    try
    {
        throw qvstd::CSerializationException(5, "truncated");
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "truncated");
        const auto* ce = dynamic_cast<const qvstd::CException*>(&e);
        ASSERT_NE(ce, nullptr);
        EXPECT_EQ(ce->GetErrorCode(), 5);
    }
}

}  // namespace
