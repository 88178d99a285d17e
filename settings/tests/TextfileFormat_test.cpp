/*
 * Tests the textual settings file from both ends: what a storage writes to disk, and what the
 * parser makes of a text, well formed or not. The round-trip tests save through one storage, let
 * it go out of scope, and load through a second one on the same path. The parser tests hand text
 * straight to ParseTextfile and compare the outcome, the table and the captured log lines. The
 * value tests work one level lower, on the text of a single value. The tests share no state: those
 * that need a file make their own TempDir, and a log sink is created before the calls whose
 * messages it has to catch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/testing/CapturingLogSink.h"
#include "settings/qvsettings/PropertyTypeTable.h"
#include "settings/qvsettings/StorageTextfileBackend.h"
#include "settings/qvsettings/TextfileSaveMark.h"
#include "settings/qvsettings/TextfileValueFormat.h"
#include "settings/tests/SettingsTestSupport.h"

namespace
{

using qvsettings::PropertyFlags;
using qvsettings::PropertyTypeTable;
using qvsettings::StorageTextfileBackend;
using qvsettings::TextfileValueFormat;
using qvsettingstest::Bytes;
using qvsettingstest::ReadFile;
using qvsettingstest::TempDir;
using qvsettingstest::TextfileHeader;
using qvsettingstest::WriteFile;
using qvstd::ByteArray;
using qvtesting::CapturingLogSink;
namespace Flag = qvsettings::PropertyFlag;
constexpr int kErrorLevel = qvapplog::LogLevel::Error;

// Puts the kind number in front of the dump text, so a failure message still tells two values
// apart when they have different types but print alike.
std::string DescribeValue(const PropertyValue& value)
{
    return std::to_string(value.Kind()) + ":" + qvsettings::ToDumpText(value);
}

// Saves a table of edge values in an inner scope, then loads each with the same flags from a
// second storage and compares. The file text is checked as well, because a matching writer and
// reader could otherwise change the format together without a failure.
TEST(TextfileRoundTripTest, EveryTypeReadsBackAfterARestart)
{
    // Kept as plain doubles so that the cases below convert to PropertyValue with the double type
    // that their flags name.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const PropertyFlags vec = Flag::TypeVector;
    struct Case
    {
        std::wstring name;
        PropertyFlags flags;
        PropertyValue value;
    };
    // Each case needs a unique name, since a repeated one would overwrite the earlier value before
    // it is read back. numeric_limits<double>::min() is the smallest positive normal number, not
    // the most negative one. The pairs such as StringsEmpty and StringsOneEmpty matter most: a
    // list without elements and a list holding one empty element must not end up as the same text.
    const std::vector<Case> cases = {
        {L"IntMin", Flag::TypeInt32, std::numeric_limits<std::int32_t>::min()},
        {L"IntMax", Flag::TypeInt32, std::numeric_limits<std::int32_t>::max()},
        {L"IntZero", Flag::TypeInt32, 0},
        {L"Int64Min", Flag::TypeInt64, std::numeric_limits<std::int64_t>::min()},
        {L"Int64Max", Flag::TypeInt64, std::numeric_limits<std::int64_t>::max()},
        {L"DoubleTenth", Flag::TypeDouble, 0.1},
        {L"DoubleThird", Flag::TypeDouble, 1.0 / 3.0},
        {L"DoubleHuge", Flag::TypeDouble, std::numeric_limits<double>::max()},
        {L"DoubleTiny", Flag::TypeDouble, std::numeric_limits<double>::min()},
        {L"DoubleNegative", Flag::TypeDouble, -12345.678e-9},
        {L"DoubleNan", Flag::TypeDouble, nan},
        {L"DoubleInf", Flag::TypeDouble, inf},
        {L"DoubleMinusInf", Flag::TypeDouble, -inf},
        {L"StringEmpty", Flag::TypeString, L""},
        {L"StringBlank", Flag::TypeString, L" "},
        {L"StringQuotes", Flag::TypeString, L"say \"hi\" \"\""},
        {L"StringBackslashes", Flag::TypeString, L"C:\\dir\\ end\\"},
        {L"StringLineEnds", Flag::TypeString, L"crlf\r\nlf\ncr\rend\n"},
        {L"StringEscapeLookalike", Flag::TypeString, L"\\n is not a line feed, \\\" no quote"},
        {L"StringNonAscii", Flag::TypeString, L"gr\u00fc\u00dfe \u65e5\u672c \U0001F600"},
        {L"BoolTrue", Flag::TypeBool, true},
        {L"BoolFalse", Flag::TypeBool, false},
        {L"BytesEmpty", Flag::TypeBinary, ByteArray()},
        {L"Bytes", Flag::TypeBinary, Bytes({0x00, 0xff, 0x10, 0xab})},
        {L"IntsEmpty", Flag::TypeInt32 | vec, std::vector<std::int32_t>{}},
        {L"Ints", Flag::TypeInt32 | vec, std::vector<std::int32_t>{1, -2, std::numeric_limits<std::int32_t>::min()}},
        {L"Int64sEmpty", Flag::TypeInt64 | vec, std::vector<std::int64_t>{}},
        {L"Int64s", Flag::TypeInt64 | vec, std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(), 0}},
        {L"StringsEmpty", Flag::TypeString | vec, std::vector<std::wstring>{}},
        {L"StringsOneEmpty", Flag::TypeString | vec, std::vector<std::wstring>{L""}},
        {L"Strings", Flag::TypeString | vec,
         std::vector<std::wstring>{L"with blanks", L"", L"q\"uote", L"back\\slash", L"two\nlines", L"cr\rhere",
                                   L"\u00fc ", L" "}},
        {L"BoolsEmpty", Flag::TypeBool | vec, std::vector<bool>{}},
        {L"Bools", Flag::TypeBool | vec, std::vector<bool>{true, false, true}},
        {L"BytesListEmpty", Flag::TypeBinary | vec, std::vector<ByteArray>{}},
        {L"BytesList", Flag::TypeBinary | vec, std::vector<ByteArray>{Bytes({1, 2}), Bytes({0xff})}},
        {L"BytesListEmptyEnds", Flag::TypeBinary | vec, std::vector<ByteArray>{ByteArray(), Bytes({7}), ByteArray()}},
        {L"BytesListOneEmpty", Flag::TypeBinary | vec, std::vector<ByteArray>{ByteArray()}},
    };
    TempDir dir;
    const std::string path = dir / "roundtrip.conf";
    {
        // The storage lives only in this block, so it is gone before the file is opened again
        // below.
        auto storage = qvsettingstest::MakeStorage(path);
        for (const auto& c : cases)
        {
            // Stops at the first failed save, because the load loop would only report the same
            // case again as missing.
            ASSERT_EQ(PropertyTypeTable::SaveResult::Saved, PropertyTypeTable::Save(*storage, c.name, c.value, c.flags))
                << qvstd::WideToUtf8(c.name);
        }
    }
    // A new backend reads the file again.
    auto storage = qvsettingstest::MakeStorage(path);
    for (const auto& c : cases)
    {
        // The caller has to pass the flags again: a bool, for example, is written under the int32
        // tag, so the file alone does not say which type was meant.
        const auto loaded = PropertyTypeTable::Load(*storage, c.name, c.flags);
        ASSERT_TRUE(loaded.has_value()) << qvstd::WideToUtf8(c.name);
        // DoubleNan passes only if the comparison of PropertyValue counts two NaNs as equal;
        // comparing the bare doubles would be false.
        EXPECT_EQ(c.value, *loaded) << qvstd::WideToUtf8(c.name) << ": " << DescribeValue(*loaded);
    }
    const std::string text = ReadFile(path);
    // Each expected text ends in a line feed, so a value with anything behind it does not match.
    // 0.1 takes 17 significant digits, enough to read any double back exactly. Empty bytes and
    // empty lists keep the blank after "=", while an empty string is written as two quotes. Tags
    // are padded to five characters.
    for (const char* line :
         {"[float] DoubleTenth = 0.10000000000000001\n", "[float] DoubleNan = nan\n", "[float] DoubleMinusInf = -inf\n",
          "[int32] IntMin = -2147483648\n", "[bin  ] BytesEmpty = \n", "[int32] IntsEmpty = \n",
          "[bin  ] Bytes = 00ff10ab\n", "[strng] StringEmpty = \"\"\n", "[int32] BoolTrue = 1\n"})
    {
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    }
}

// Saving an empty list or empty bytes over a value must store an empty value, not remove the entry
// and not leave the old one.
TEST(TextfileRoundTripTest, ClearingAVectorSurvivesARestart)
{
    TempDir dir;
    const std::string path = dir / "clear.conf";
    const PropertyFlags flags = Flag::TypeInt32 | Flag::TypeVector;
    {
        auto storage = qvsettingstest::MakeStorage(path);
        storage->SaveIntVector(L"List", {1, 2, 3});
        storage->SaveIntVector(L"List", {});
        storage->SaveBinary(L"Blob", Bytes({1}));
        storage->SaveBinary(L"Blob", ByteArray());
    }
    auto storage = qvsettingstest::MakeStorage(path);
    // Load returns an optional, and an empty optional never equals a value, so this fails if the
    // entry is absent as well as if it still holds 1, 2, 3.
    EXPECT_EQ(PropertyValue(std::vector<std::int32_t>{}), PropertyTypeTable::Load(*storage, L"List", flags));
    EXPECT_EQ(PropertyValue(ByteArray()), PropertyTypeTable::Load(*storage, L"Blob", Flag::TypeBinary));
}

// Compares the whole written file with a stored sample, so a change in header, order, tags,
// padding or escaping shows up here. A deliberate format change needs the sample file updated too.
TEST(TextfileLayoutTest, GoldenFile)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    {
        auto storage = qvsettingstest::MakeStorage(path, qvsettings::StorageTextfile::ModeReadWrite, L"",
                                                   qvsettings::StorageKindMachine);
        // A second storage on the same path, differing only in its name prefix.
        auto monitoring = qvsettingstest::MakeStorage(path, qvsettings::StorageTextfile::ModeReadWrite, L"Monitoring\\",
                                                      qvsettings::StorageKindMachine);
        // Both storages must sit on one backend: the listing of ten names and the single golden
        // file below depend on their saves landing in the same table.
        ASSERT_EQ(storage->GetBackend(), monitoring->GetBackend());
        storage->SaveInt(L"Int", std::numeric_limits<std::int32_t>::min());
        storage->SaveInt64(L"Int64", std::numeric_limits<std::int64_t>::max());
        storage->SaveDouble(L"Double", 0.1);
        storage->SaveString(L"Text", L"line1\nline2 \"x\" back\\slash");
        storage->SaveBinary(L"Raw", Bytes({0x00, 0xff, 0x10}));
        storage->SaveBinary(L"Empty", ByteArray());
        storage->SaveIntVector(L"IntList", {1, -2, 3});
        storage->SaveBoolVector(L"Bools", {true, false, true});
        storage->SaveStringVector(L"Names", {L"a b", L"", L"q\"uote"});
        monitoring->SaveInt(L"MaxNetworkNodesToReport", 20);
        // The prefixed storage lists its own value with the prefix taken off, and none of the
        // values saved without it.
        EXPECT_EQ(std::vector<std::wstring>{L"MaxNetworkNodesToReport"}, monitoring->GetValueNames());
        // The storage with the empty prefix sees everything: its own nine values plus the one
        // saved under Monitoring.
        EXPECT_EQ(10u, storage->GetValueNames().size());
    }
    // A raw ReadFile could not match a fixed sample, because each save also writes a mark with a
    // writer number that differs from one writer to the next.
    EXPECT_EQ(ReadFile(std::string(QV_TEST_DATA_DIR) + "/golden_global.conf"), qvsettingstest::ReadUnmarked(path));
    // Read and write for the owner, nothing for group and others.
    EXPECT_EQ(0600u, qvsettingstest::ModeOf(path));
}

// Feeds twenty lines, good and bad mixed, to the parser in one go. A bad line must cost only
// itself: the good ones before and after it still load, and each bad one is logged once with its
// position, its text and the reason.
TEST(TextfileParseTest, MalformedLinesAreSkippedWithTheirLineNumbers)
{
    // The trailing numbers count lines within this body, and the error table below refers to them.
    // Inserting or removing a line means renumbering both.
    const std::string body =
        "[int32] Good = 1\n"           // 1
        "no tag here\n"                // 2 type
        "[int32]Tight = 2\n"           // 3 ok: no blank after the tag
        "[int32] NoBlank=3\n"          // 4 name
        "[int32] NoBlankAfter =4\n"    // 5 ok
        "[int32] CrLf = 5\r\n"         // 6 ok, CR trimmed
        "[int32] Missing 6\n"          // 7 value
        "[int32] NameOnly\n"           // 8 name
        "[int32]\n"                    // 9 name
        "   # a comment\n"             // 10 skipped
        "\n"                           // 11 skipped
        " \t \n"                       // 12 skipped
        "[inte32] Odd = 1\n"           // 13 type
        "[_____] Untyped = 1\n"        // 14 type
        "[int32] Good = 7\n"           // 15 ok, replaces line 1
        "[strng] \xff\xfe = \"x\"\n"   // 16 name: not UTF-8
        "[bin  ] Cleared = \n"         // 17 ok, empty text
        "\r\n"                         // 18 type: CR is not a blank here
        "\t[float]\tTabbed\t=\t1.5\n"  // 19 ok
        "[int32] Last = 9";            // 20 ok, no final line feed
    struct Error
    {
        // Counted from 1 within the body; bodyStart turns it into the two numbers that the log
        // shows.
        int line;
        // The part of the line at which parsing gave up: type, name or value.
        const char* what;
        // The line as the log shows it, and what is wrong with it.
        const wchar_t* shown;
        const wchar_t* fault;
    };
    // Numbers count from the line after the header: the comment line and the
    // two empty lines come first, so the body starts at line 4 (line 5 of
    // the file, as an editor counts).
    const int bodyStart = 4;
    // Shared by three cases: plain text, a misspelt tag, and a lone carriage return. The tag
    // "[_____]" has a message of its own, because it is a known tag that stands for no type.
    const wchar_t* const noTag = L"it does not begin with one of the type tags";
    // Bytes that are not valid UTF-8 and the lone carriage return appear as "?" in the logged
    // text.
    const Error errors[] = {
        {2, "type", L"\"no tag here\"", noTag},
        {4, "name", L"\"[int32] NoBlank=3\"", L"the name must be followed by a blank or tab before \"=\""},
        {7, "value", L"\"[int32] Missing 6\"", L"there is no \"=\" behind the name"},
        {8, "name", L"\"[int32] NameOnly\"", L"there is no \" = \" and value behind the name"},
        {9, "name", L"\"[int32]\"", L"there is no name behind the type tag"},
        {13, "type", L"\"[inte32] Odd = 1\"", noTag},
        {14, "type", L"\"[_____] Untyped = 1\"", L"marks a value of no known type"},
        {16, "name", L"\"[strng] ?? = \"x\"\"", L"the name is not valid UTF-8"},
        {18, "type", L"\"?\"", noTag},
    };
    // Good holds 7 because a later line with the same name wins over an earlier one. Cleared stays
    // in the table with an empty text, which differs from having no entry.
    const std::map<std::wstring, std::pair<std::string, std::uint64_t>> expected = {
        {L"Good", {"7", Flag::TypeInt32}},         {L"Tight", {"2", Flag::TypeInt32}},
        {L"NoBlankAfter", {"4", Flag::TypeInt32}}, {L"CrLf", {"5", Flag::TypeInt32}},
        {L"Cleared", {"", Flag::TypeBinary}},      {L"Tabbed", {"1.5", Flag::TypeDouble}},
        {L"Last", {"9", Flag::TypeInt32}},
    };

    CapturingLogSink sink;
    errno = EEXIST;  // left by some earlier call: not the parser's to report
    const auto result =
        StorageTextfileBackend::ParseTextfile(TextfileHeader() + body, qvsettingstest::kPrivateKind, "f");
    EXPECT_EQ(StorageTextfileBackend::ParseOutcome::Parsed, result.outcome);
    std::map<std::wstring, std::pair<std::string, std::uint64_t>> loaded;
    for (const auto& [name, entry] : result.table)
    {
        // Only text and type are copied, so the comparison does not depend on the parser's own
        // entry type.
        loaded[name] = {entry.text, entry.type};
    }
    EXPECT_EQ(expected, loaded);
    for (const auto& error : errors)
    {
        const std::wstring line = L"ParseTextfile: '" + qvstd::Utf8ToWide(error.what) + L"' error in line " +
                                  std::to_wstring(error.line + bodyStart - 1) + L" (line " +
                                  std::to_wstring(error.line + bodyStart) + L" of 'f': " + error.shown + L"): ";
        EXPECT_EQ(1u, sink.Count(line)) << qvstd::WideToUtf8(line) << "\n" << sink.Dump();
        // Stays false when no logged line matches, so a missing message fails the check after the
        // loop too.
        bool named = false;
        for (const auto& logged : sink.Lines())
        {
            if (logged.text.find(line) != std::wstring::npos)
            {
                named = logged.text.find(error.fault) != std::wstring::npos;
                // The errno value set before parsing must not leak into the message, since a
                // syntax error has no system error behind it.
                EXPECT_EQ(0, logged.errorNumber) << qvstd::WideToUtf8(logged.text);
            }
        }
        EXPECT_TRUE(named) << qvstd::WideToUtf8(line) << "\n" << sink.Dump();
    }
    // The loop above proves that each expected error is there; this total proves there are no
    // others, so none of the good lines was reported.
    EXPECT_EQ(std::size(errors), sink.Count(L"error in line")) << sink.Dump();
}

// The first line must be the header that belongs to the given kind, or the table stays empty even
// if the lines below are well formed.
TEST(TextfileParseTest, HeaderDecidesWhetherAnythingLoads)
{
    struct Case
    {
        const char* name;
        // Selects the header that is accepted: in these cases 1 and 3 take the global one and 4
        // the user one.
        int kind;
        std::string text;
        StorageTextfileBackend::ParseOutcome outcome;
        // A null pointer means that nothing at all may be logged for the case.
        const wchar_t* logLine;
    };
    // The comment and empty lines that the writer puts after the header are not required. Blanks
    // and a carriage return around the header are tolerated. Without a header, the first settings
    // line is taken for one and quoted in the error. An empty text counts as Unreadable, not as an
    // unknown header.
    const Case cases[] = {
        {"machine header for kind 1", 1, "Quorvantis Global Settings\n[int32] A = 1\n",
         StorageTextfileBackend::ParseOutcome::Parsed, nullptr},
        {"machine header for kind 3", 3, "Quorvantis Global Settings\n[int32] A = 1\n",
         StorageTextfileBackend::ParseOutcome::Parsed, nullptr},
        {"user header for kind 4", 4, "Quorvantis User Settings\n[int32] A = 1\n",
         StorageTextfileBackend::ParseOutcome::Parsed, nullptr},
        {"header with blanks and CR around it", 1, "  Quorvantis Global Settings \r\n[int32] A = 1\n",
         StorageTextfileBackend::ParseOutcome::Parsed, nullptr},
        {"user header read as kind 1", 1, "Quorvantis User Settings\n[int32] A = 1\n",
         StorageTextfileBackend::ParseOutcome::UnknownHeader,
         L"ParseTextfile: Unknown header in 'f': 'Quorvantis User Settings'"},
        {"no header line at all", 1, "[int32] A = 1\n", StorageTextfileBackend::ParseOutcome::UnknownHeader,
         L"ParseTextfile: Unknown header in 'f': '[int32] A = 1'"},
        {"empty file", 1, "", StorageTextfileBackend::ParseOutcome::Unreadable,
         L"ParseTextfile: Cannot read settings file."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so that Size() counts only the messages of this parse.
        CapturingLogSink sink;
        const auto result = StorageTextfileBackend::ParseTextfile(c.text, c.kind, "f");
        EXPECT_EQ(c.outcome, result.outcome);
        // Each case that parses has exactly one settings line, hence one entry.
        EXPECT_EQ(c.outcome == StorageTextfileBackend::ParseOutcome::Parsed ? 1u : 0u, result.table.size());
        if (c.logLine != nullptr)
        {
            EXPECT_TRUE(sink.Contains(kErrorLevel, c.logLine)) << sink.Dump();
        }
        else
        {
            EXPECT_EQ(0u, sink.Size()) << sink.Dump();
        }
    }
}

// Writer and reader are not symmetric for an entry without a type: it is written out, but dropped
// with an error when read, so it does not survive a round trip.
TEST(TextfileParseTest, WriterTagsAndBlankLinesReadBack)
{
    StorageTextfileBackend::Table table;
    table[L"A"] = {"1", Flag::TypeInt32};
    table[L"B"] = {"x", 0};  // no type: "[_____]", refused when read
    table[L"C"] = {"", Flag::TypeBinary};
    const std::string text = StorageTextfileBackend::FormatTextfile(2, table);
    EXPECT_EQ(
        "Quorvantis User Settings\n# It is not recommended to edit this file manually\n\n\n"
        "[int32] A = 1\n[_____] B = x\n[bin  ] C = \n",
        text);
    CapturingLogSink sink;
    const auto result = StorageTextfileBackend::ParseTextfile(text, 2, "f");
    EXPECT_EQ(2u, result.table.size());
    EXPECT_EQ(0u, result.table.count(L"B"));
    // The count starts after the header: the comment is 1, the two empty lines are 2 and 3, A is
    // 4, and B is 5.
    EXPECT_TRUE(sink.Contains(L"ParseTextfile: 'type' error in line 5"));
}

// A scalar text has to be a number from its first to its last character. Blanks, trailing letters
// and values out of range give an empty optional, not a partial or clamped result.
TEST(TextfileValueTest, ScalarTexts)
{
    struct IntCase
    {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // Leading zeros do not mean octal, so "007" is 7, and hexadecimal is refused. The last text is
    // one above the largest 64-bit value, while the one before it is exactly the smallest and must
    // still be accepted.
    const IntCase ints[] = {{"0", 0},
                            {"-1", -1},
                            {"+7", 7},
                            {"007", 7},
                            {"12a", {}},
                            {"", {}},
                            {"-", {}},
                            {" 1", {}},
                            {"1 ", {}},
                            {"0x10", {}},
                            {"1.0", {}},
                            {"-9223372036854775808", INT64_MIN},
                            {"9223372036854775808", {}}};
    for (const auto& c : ints)
    {
        EXPECT_EQ(c.value, TextfileValueFormat::ParseInt64(c.text)) << "'" << c.text << "'";
    }
    EXPECT_EQ(std::nullopt, TextfileValueFormat::ParseInt32("2147483648"));
    // Written as a subtraction because 2147483648 does not fit an int, so negating it would not
    // give an int constant.
    EXPECT_EQ(std::optional<std::int32_t>(-2147483647 - 1), TextfileValueFormat::ParseInt32("-2147483648"));

    struct DoubleCase
    {
        const char* text;
        bool ok;
        // Compared only when ok is true; the zeros in the refused cases are fillers.
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Digits may be missing on one side of the point but not on both, and an exponent needs at
    // least one digit. "1e400" exceeds the range of a double and is refused instead of becoming
    // infinity, although the word "inf" in any of these spellings is accepted.
    const DoubleCase doubles[] = {
        {"1e5", true, 1e5},         {"1.", true, 1.0},  {".5", true, 0.5},         {"+1.5", true, 1.5},
        {"-2.5E-3", true, -2.5e-3}, {"inf", true, inf}, {"-Infinity", true, -inf}, {"INF", true, inf},
        {"1e", false, 0},           {"1e+", false, 0},  {"1-", false, 0},          {"0x10", false, 0},
        {" 1", false, 0},           {"", false, 0},     {".", false, 0},           {"infx", false, 0},
        {"1e400", false, 0},
    };
    for (const auto& c : doubles)
    {
        const auto parsed = TextfileValueFormat::ParseDouble(c.text);
        ASSERT_EQ(c.ok, parsed.has_value()) << "'" << c.text << "'";
        if (c.ok)
        {
            EXPECT_EQ(c.value, *parsed) << "'" << c.text << "'";
        }
    }
    // These need a loop of their own, because a NaN is unequal to itself and the comparison above
    // would fail.
    for (const char* text : {"nan", "-nan", "NaN(123)", "+nan()"})
    {
        const auto parsed = TextfileValueFormat::ParseDouble(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_TRUE(std::isnan(*parsed)) << text;
    }
    EXPECT_FALSE(TextfileValueFormat::ParseDouble("nan(").has_value());
    EXPECT_EQ("0.10000000000000001", TextfileValueFormat::FormatDouble(0.1));
    // The sign of a NaN is kept in the text.
    EXPECT_EQ("-nan", TextfileValueFormat::FormatDouble(-std::numeric_limits<double>::quiet_NaN()));

    struct BoolCase
    {
        const char* text;
        std::optional<bool> value;
    };
    // The text counts as a number that must come out as 0 or 1, so "001" and "-0" pass while "2"
    // and the word "true" do not.
    const BoolCase bools[] = {{"1", true}, {"0", false}, {"+1", true}, {"001", true}, {"-0", false},
                              {"-1", {}},  {"2", {}},    {"", {}},     {"true", {}}};
    for (const auto& c : bools)
    {
        EXPECT_EQ(c.value, TextfileValueFormat::ParseBoolElement(c.text)) << "'" << c.text << "'";
    }
}

// Unlike the numbers, these parsers have no failure result. A malformed string gives an empty one,
// which the caller cannot tell from a properly quoted empty string, and bad hex digits still
// produce bytes.
TEST(TextfileValueTest, StringAndHexTexts)
{
    struct StringCase
    {
        const char* text;
        std::wstring value;
    };
    const StringCase strings[] = {
        {"abc", L""},                 // not quoted
        {"\"\"", L""},                // two quotes
        {"\"a\\\"b\"", L"a\"b"},      // escaped quote
        {"\"a\\qb\"", L"a\\qb"},      // unknown escape kept
        {"\"\\\\n\"", L"\\n"},        // an escaped backslash is not rescanned
        {"\"x\\r\\ny\"", L"x\r\ny"},  // both line ends
        {"\"\xc3\xbc\"", L"\u00fc"},  // UTF-8
        {"\"\xff\"", L""},            // invalid UTF-8
        {"\"unterminated", L""},      // no closing quote
    };
    for (const auto& c : strings)
    {
        EXPECT_EQ(c.value, TextfileValueFormat::ParseString(c.text)) << c.text;
    }
    // Backslash, line feed, carriage return and quote are the characters escaped here, which keeps
    // a value on one line of the file.
    EXPECT_EQ("\"a\\\\b\\nc\\rd\\\"e\"", TextfileValueFormat::FormatString(L"a\\b\nc\rd\"e"));

    struct HexCase
    {
        const char* text;
        std::vector<unsigned char> bytes;
    };
    // Pairs are read independently. "4zz1" splits into "4z", where the one usable digit gives 04,
    // and "z1", which begins with no digit and so repeats 04. In "zz41" there is no byte to repeat
    // yet, and the first one is 00.
    const HexCase hexes[] = {
        {"", {}},
        {"0A0b", {0x0a, 0x0b}},
        {"abc", {0xab}},         // trailing odd digit ignored
        {"zz41", {0x00, 0x41}},  // a pair not starting with a digit repeats the previous byte
        {"4zz1", {0x04, 0x04}},
    };
    for (const auto& c : hexes)
    {
        EXPECT_EQ(c.bytes, TextfileValueFormat::HexToBytes(c.text).ToVector()) << c.text;
    }
}

// Splitting also strips the quotes and resolves the escapes, so the elements are final texts. An
// unknown escape is an error here, whereas ParseString keeps it as it stands.
TEST(TextfileValueTest, VectorTextsSplitAtBlanksOutsideQuotes)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> elements;
        // Empty when the whole text was split without trouble.
        const char* error;
    };
    // Each blank ends one element, so two in a row, or one at the end, yield an empty element, but
    // an empty text yields none. On an error the elements finished before it are kept: "1 2 \q"
    // gives 1 and 2, while in "1 2\" the 2 was still open and is lost.
    const Case cases[] = {
        {"", {}, ""},
        {"1 2", {"1", "2"}, ""},
        {"1  2", {"1", "", "2"}, ""},
        {"1 2 ", {"1", "2", ""}, ""},
        {"\"a b\" c", {"a b", "c"}, ""},
        {"\"\"", {""}, ""},
        {"a\\ b", {"a b"}, ""},
        {"\"q\\\"uote\" \"back\\\\slash\"", {"q\"uote", "back\\slash"}, ""},
        {"\"x\\ny\\rz\"", {"x\ny\rz"}, ""},
        {"1 2 \\q", {"1", "2"}, "unknown escape sequence"},
        {"1 2\\", {"1"}, "cannot end with escape"},
    };
    for (const auto& c : cases)
    {
        const auto split = TextfileValueFormat::SplitList(c.text);
        EXPECT_EQ(c.elements, split.elements) << c.text;
        EXPECT_EQ(c.error, split.error) << c.text;
    }
}

// Loads values that the writer would not have produced, and shows which mistakes fail a load,
// which give a partial result and which pass unnoticed.
TEST(TextfileValueTest, LoadsOfHandWrittenTexts)
{
    TempDir dir;
    const std::string path = dir / "hand.conf";
    WriteFile(path, TextfileHeader() +
                        "[int32] Bad = 12a\n"
                        "[int32] BadList = 1 2 x\n"
                        "[int32] EscapedList = 1 2 \\q\n"
                        "[int32] TrailingBlank = 1 2 \n"
                        "[strng] Unquoted = abc\n"
                        "[strng] Quoted = \"a\\\"b\"\n"
                        "[bool ] Bools = +1 001 -0\n"
                        "[bool ] BadBools = 1 -1\n"
                        "[strng] Decimal = 42\n");
    CapturingLogSink sink;
    auto storage = qvsettingstest::MakeStorage(path);
    EXPECT_EQ(std::nullopt, storage->LoadInt(L"Bad"));
    EXPECT_TRUE(sink.Contains(kErrorLevel, L"StorageTextfile: LoadScalar Bad failed"));
    // An element that is no number fails the whole list, even though 1 and 2 before it are valid.
    EXPECT_EQ(std::nullopt, storage->LoadIntVector(L"BadList"));
    EXPECT_TRUE(sink.Contains(kErrorLevel, L"StorageTextfile: LoadIntVector BadList failed"));
    // An error from the splitter is milder: it is logged, but the elements found before it are
    // returned.
    EXPECT_EQ((std::vector<std::int32_t>{1, 2}), storage->LoadIntVector(L"EscapedList"));
    EXPECT_TRUE(sink.Contains(
        kErrorLevel, L"StorageTextfile: cannot load all values of property 'EscapedList' - unknown escape sequence"));
    // The line is trimmed, so a trailing blank never reaches the splitter.
    EXPECT_EQ((std::vector<std::int32_t>{1, 2}), storage->LoadIntVector(L"TrailingBlank"));
    // The value is present but empty, so a caller cannot see from the result that the quotes were
    // missing.
    EXPECT_EQ(std::wstring(), storage->LoadString(L"Unquoted"));
    EXPECT_EQ(std::wstring(L"a\"b"), storage->LoadString(L"Quoted"));
    EXPECT_EQ((std::vector<bool>{true, true, false}), storage->LoadBoolVector(L"Bools"));
    // One element other than 0 or 1 discards the whole list.
    EXPECT_EQ(std::nullopt, storage->LoadBoolVector(L"BadBools"));
    // The tag is not compared with the type asked for.
    EXPECT_EQ(std::optional<std::int32_t>(42), storage->LoadInt(L"Decimal"));
    // An absent name gives the same empty result as the malformed number above; in these checks
    // only the log tells the two apart.
    EXPECT_EQ(std::nullopt, storage->LoadInt(L"Absent"));
}

}  // namespace

namespace
{

using qvsettings::TextfileSaveMark;

// One mark text and the stamps expected from it, each a writer number and a save count.
struct MarkCase
{
    const char* text;
    std::vector<TextfileSaveMark::Stamp> stamps;
};

// The mark's text as other writers may leave it: a stamp that is not well
// formed is skipped, the rest kept; never more than kStampsKept.
TEST(TextfileSaveMarkTest, ParsesWhatOtherWritersLeave)
{
    // A stamp is sixteen lowercase hex digits, a colon and a decimal count; the quotes around the
    // whole text may be missing. A writer of zero, uppercase digits, and an empty or negative
    // count are refused. So is the nineteen-digit count, although it would fit in 64 bits. Of five
    // good stamps the first four are kept.
    const MarkCase cases[] = {
        {"\"00000000000000ab:17\"", {{0xab, 17}}},
        {"\"00000000000000ab:17 0123456789abcdef:0\"", {{0xab, 17}, {0x0123456789abcdef, 0}}},
        {"00000000000000ab:17", {{0xab, 17}}},
        {"\"\"", {}},
        {"", {}},
        {"\"0000000000000000:5\"", {}},
        {"\"00000000000000AB:5\"", {}},
        {"\"00000000000000ab:\"", {}},
        {"\"00000000000000ab:-1 00000000000000ac:2\"", {{0xac, 2}}},
        {"\"00000000000000ab:1234567890123456789\"", {}},
        {"\"00000000000000ab:1  00000000000000ac:2\"", {{0xab, 1}, {0xac, 2}}},
        {"\"000000000000000a:1 000000000000000b:2 000000000000000c:3 000000000000000d:4 000000000000000e:5\"",
         {{0xa, 1}, {0xb, 2}, {0xc, 3}, {0xd, 4}}},
    };
    for (const MarkCase& c : cases)
    {
        EXPECT_EQ(c.stamps, TextfileSaveMark::Parse(c.text)) << c.text;
    }
    EXPECT_EQ("\"00000000000000ab:17 0123456789abcdef:0\"",
              TextfileSaveMark::Format({{0xab, 17}, {0x0123456789abcdef, 0}}));
    // Two calls must give different numbers, since the number is what tells the saves of one
    // writer from those of another.
    EXPECT_NE(TextfileSaveMark::NewWriter(), TextfileSaveMark::NewWriter());
}

// Every save carries the mark line, numbered anew; no storage sees it as a
// value, none can set it, and a reader of the file finds a valid string line.
TEST(TextfileSaveMarkTest, EverySaveCarriesAMarkNoStorageSees)
{
    TempDir dir;
    const std::string path = dir / "global.conf";
    auto storage = qvsettingstest::MakeStorage(path);
    storage->SaveInt(L"A", 1);
    const std::string first = ReadFile(path);
    storage->SaveInt(L"A", 2);
    const std::string second = ReadFile(path);
    std::vector<std::vector<TextfileSaveMark::Stamp>> marks;
    for (const std::string& file : {first, second})
    {
        // The parser does return the mark like any other string entry; keeping it out of sight is
        // left to the storage and its backend, which the checks further down cover.
        const auto parsed = StorageTextfileBackend::ParseTextfile(file, qvsettingstest::kPrivateKind, path);
        const auto mark = parsed.table.find(TextfileSaveMark::kName);
        ASSERT_NE(parsed.table.end(), mark) << file;
        EXPECT_EQ(qvsettings::PropertyFlag::TypeString, mark->second.type);
        marks.push_back(TextfileSaveMark::Parse(mark->second.text));
        // The stamps are indexed with [0] after the loop, so an empty list has to end the test
        // here.
        ASSERT_EQ(1u, marks.back().size()) << file;
    }
    EXPECT_EQ(marks[0][0].writer, marks[1][0].writer);
    // Both saves came from the same storage, so the writer stays the same and the count goes up by
    // exactly one.
    EXPECT_EQ(marks[0][0].save + 1, marks[1][0].save);
    EXPECT_EQ(std::vector<std::wstring>{L"A"}, storage->GetValueNames());
    EXPECT_FALSE(storage->GetBackend()->HasValue(TextfileSaveMark::kName));
    storage->GetBackend()->SetValue(TextfileSaveMark::kName, "\"x\"", qvsettings::PropertyFlag::TypeString);
    // Each save raises the count in the mark, so an identical file shows both that the value was
    // refused and that no save took place.
    EXPECT_EQ(second, ReadFile(path));
    // A new backend of the same file reads the mark as no value either.
    auto again = qvsettingstest::MakeStorage(path);
    EXPECT_EQ(std::vector<std::wstring>{L"A"}, again->GetValueNames());
}

}  // namespace
