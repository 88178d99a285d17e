/*
 * Checks the logging front end from the call-site macros down to the installed hooks, then the hex
 * dump. A macro tests the level, formats its arguments with escaping and a length cap, and hands
 * the line on through the hook table, where CapturingLogSink or the recording functions in hooks
 * let a test read what arrived. The hook table is shared by the whole process, so a test installs
 * its own first and scope exit brings back the earlier one. LogSite is also driven directly, on
 * times given by the test, to check how a budget is spent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/format.hpp>
#include <cerrno>
#include <climits>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvapplog/LogText.h"
#include "foundation/qvlogging/Logging.h"
#include "foundation/qvstd/HexDump.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"

namespace
{

using qvtesting::CapturingLogSink;

// Puts an all-null table in place for one test and the previous one back.
class NoLoggerInstalled
{
public:
    // The old table is read in the initializer, before the body installs the empty one; the other
    // way round it would save nulls.
    NoLoggerInstalled() : previous_(qvlogging::GetLoggingHooks())
    {
        qvlogging::InstallLoggingHooks(qvlogging::LoggingHookTable{});
    }
    ~NoLoggerInstalled() { qvlogging::InstallLoggingHooks(previous_); }

private:
    // Held as a whole table, so the destructor can put back every entry with one call.
    qvlogging::LoggingHookTable previous_;
};

// An argument that counts how often it is formatted and may disturb errno
// while being formatted, as locale or I/O code inside a stream operator can.
struct Probe
{
    // Mutable because operator<< takes a const Probe; the count is how tests tell that a line
    // below the level was never formatted.
    mutable int formatted = 0;
    // -1 leaves errno alone; 0 is a real value here, which lets a test have the formatter clear
    // errno.
    int errnoWhileFormatting = -1;
};

std::wostream& operator<<(std::wostream& out, const Probe& probe)
{
    ++probe.formatted;
    if (probe.errnoWhileFormatting >= 0)
    {
        errno = probe.errnoWhileFormatting;
    }
    return out << L"probe";
}

TEST(LogFrontNoLogger, EveryFunctionIsHarmless)
{
    NoLoggerInstalled none;
    // With no hook to ask, the level reads as 0, and the SetLogLevel call further down does not
    // change that.
    EXPECT_EQ(qvlogging::GetLogLevel(), 0);
    EXPECT_EQ(qvlogging::GetLogDirectory(), L"");
    qvlogging::WriteLogLine(L"dropped", 400);
    // constinit makes the compiler reject a site that would need construction at run time.
    static constinit qvlogging::LogSite site{qvlogging::kDefaultLogBudget};
    // Starts at 7 so that the 0 expected afterwards shows that it was written.
    std::uint64_t leftOut = 7;
    EXPECT_TRUE(qvlogging::TakeLogBudget(site, leftOut));
    EXPECT_EQ(leftOut, 0u);
    qvlogging::WriteSiteLogLine(400, site, 0, L"dropped");
    qvlogging::SetLoggingEnabled(true);
    qvlogging::SetLogLevel(300);
    qvlogging::SetLogDirectory(L"/tmp/x/");
    qvlogging::SetProcessTag(L'S');
    qvlogging::SetLoggingPaused(true);
    EXPECT_EQ(qvlogging::GetLogLevel(), 0);
    EXPECT_EQ(qvlogging::GetLogDirectory(), L"");
    // With the level at 0 every site formats; the text simply goes nowhere.
    Probe probe;
    QV_LOG(qvapplog::LogLevel::Debug, L"T::F(): %1%", probe);
    EXPECT_EQ(probe.formatted, 1);
}

// Every front-end function must reach its own entry with its own arguments;
// a swapped pair of entries would compile and silently misroute.
namespace hooks
{
// One list shared by all the recording hooks, so it shows the order of the calls as well as their
// arguments.
std::vector<std::wstring> calls;
void WriteLine(const std::wstring& t, int l)
{
    calls.push_back(L"write " + t + L" " + std::to_wstring(l));
}
void WriteLineWithTime(const std::wstring&, int, const std::wstring&, std::uint64_t)
{
    calls.push_back(L"timed");
}
// The site is recorded by its burst size, which tells one budget from another.
void WriteSiteLine(int l, const qvlogging::LogSite& s, std::uint64_t n, const std::wstring& t)
{
    calls.push_back(L"site " + std::to_wstring(l) + L" " + std::to_wstring(s.Budget().burst) + L" " +
                    std::to_wstring(n) + L" " + t);
}
// Answers false and 3, the opposite of the true and 0 that the front end gives without hooks, so
// the test can tell that this hook was really asked.
bool TakeBudget(qvlogging::LogSite& s, std::uint64_t& n)
{
    n = 3;
    calls.push_back(L"take " + std::to_wstring(s.Budget().burst));
    return false;
}
void SetEnabled(bool b)
{
    calls.push_back(L"enabled " + std::to_wstring(b));
}
void SetLevel(int l)
{
    calls.push_back(L"setlevel " + std::to_wstring(l));
}
// 77 differs from the 70 that the test sets, so the value read back must come from this hook.
int GetLevel()
{
    calls.push_back(L"getlevel");
    return 77;
}
std::wstring GetDirectory()
{
    calls.push_back(L"getdir");
    return L"/logs/";
}
std::wstring GetPath()
{
    calls.push_back(L"path");
    return L"";
}
void SetDirectory(const std::wstring& d)
{
    calls.push_back(L"setdir " + d);
}
void SetTag(wchar_t c)
{
    calls.push_back(std::wstring(L"tag ") + c);
}
void SetPaused(bool b)
{
    calls.push_back(L"paused " + std::to_wstring(b));
}
}  // namespace hooks

TEST(LogFrontHooks, EachFunctionForwardsThroughItsOwnEntry)
{
    // Used here for its destructor, which brings back the table that was installed before the
    // test.
    NoLoggerInstalled restore;
    qvlogging::LoggingHookTable table;
    table.writeLine = &hooks::WriteLine;
    table.writeLineWithTime = &hooks::WriteLineWithTime;
    table.writeSiteLine = &hooks::WriteSiteLine;
    table.takeLogBudget = &hooks::TakeBudget;
    table.setLoggingEnabled = &hooks::SetEnabled;
    table.setLogLevel = &hooks::SetLevel;
    table.getLogLevel = &hooks::GetLevel;
    table.getLogDirectory = &hooks::GetDirectory;
    table.getCurrentLogFilePath = &hooks::GetPath;
    table.setLogDirectory = &hooks::SetDirectory;
    table.setProcessTag = &hooks::SetTag;
    table.setLoggingPaused = &hooks::SetPaused;
    qvlogging::InstallLoggingHooks(table);
    // The list is global and would still hold the entries of an earlier run when the test is
    // repeated in one process.
    hooks::calls.clear();

    static constinit qvlogging::LogSite site{qvlogging::LogBudget{9, 100}};
    static constinit qvlogging::LogSite unlimited{qvlogging::kUnlimitedLogBudget};
    std::uint64_t leftOut = 0;
    qvlogging::WriteLogLine(L"a", 300);
    qvlogging::WriteSiteLogLine(200, site, 4, L"b");
    EXPECT_FALSE(qvlogging::TakeLogBudget(site, leftOut));
    EXPECT_EQ(leftOut, 3u);
    // An unlimited site never asks.
    EXPECT_TRUE(qvlogging::TakeLogBudget(unlimited, leftOut));
    EXPECT_EQ(leftOut, 0u);
    qvlogging::SetLoggingEnabled(true);
    qvlogging::SetLogLevel(70);
    EXPECT_EQ(qvlogging::GetLogLevel(), 77);
    EXPECT_EQ(qvlogging::GetLogDirectory(), L"/logs/");
    qvlogging::SetLogDirectory(L"/d/");
    qvlogging::SetProcessTag(L'M');
    qvlogging::SetLoggingPaused(false);

    // One take entry is expected, that of the site with burst 9, since the unlimited site is
    // answered without the hook.
    const std::vector<std::wstring> expected = {
        L"write a 300", L"site 200 9 4 b", L"take 9",     L"enabled 1", L"setlevel 70",
        L"getlevel",    L"getdir",         L"setdir /d/", L"tag M",     L"paused 0",
    };
    EXPECT_EQ(hooks::calls, expected);

    const auto installed = qvlogging::GetLoggingHooks();
    // These two hooks are not called above, so they are checked as stored pointers.
    EXPECT_EQ(installed.writeLineWithTime, &hooks::WriteLineWithTime);
    EXPECT_EQ(installed.getCurrentLogFilePath, &hooks::GetPath);
}

// A logger level and a line level; written says whether the line passes, which is when line >=
// current.
struct LevelCase
{
    int current;
    int line;
    bool written;
};

TEST(LogFrontLevelTest, BelowTheLevelNothingIsEvaluatedOrFormatted)
{
    // The rule is a plain signed comparison without a special negative value: at level -1 a line
    // of -1 or 0 passes and one of -1000 does not.
    const LevelCase cases[] = {
        {0, 0, true},
        {0, 50, true},
        {100, 99, false},
        {100, 100, true},
        {100, 400, true},
        {300, 200, false},
        {300, 300, true},
        {400, 399, false},
        {-1, -1, true},
        {-1, -1000, false},
        {-1, 0, true},
        {INT_MIN, INT_MIN, true},
        {INT_MAX, INT_MAX, true},
        {INT_MAX, 400, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "current " << c.current << " line " << c.line);
        CapturingLogSink sink(c.current);
        Probe probe;
        // Incremented inside the macro's argument list, so it stays 0 if the macro skips its
        // arguments below the level and becomes 1 if it evaluates them once.
        int evaluated = 0;
        QV_LOG(c.line, L"T::F(): %1% %2%", probe, ++evaluated);
        EXPECT_EQ(probe.formatted, c.written ? 1 : 0);
        EXPECT_EQ(evaluated, c.written ? 1 : 0);
        // Has to stop on a wrong size, because Lines()[0] is read next.
        ASSERT_EQ(sink.Size(), c.written ? 1u : 0u) << sink.Dump();
        if (c.written)
        {
            EXPECT_EQ(sink.Lines()[0].level, c.line);
            EXPECT_EQ(sink.Lines()[0].text, L"T::F(): probe 1");
        }

        // Nine of the cases pass the level, so this one retry site formats nine times in quick
        // succession; the capturing sink must let each through without holding any back.
        Probe retryProbe;
        QV_LOG_RETRY(c.line, L"T::G(): %1%", retryProbe);
        EXPECT_EQ(retryProbe.formatted, c.written ? 1 : 0);
        Probe unlimitedProbe;
        QV_LOG_UNLIMITED(c.line, L"T::G(): %1%", unlimitedProbe);
        EXPECT_EQ(unlimitedProbe.formatted, c.written ? 1 : 0);
    }
}

TEST(LogFrontLevelTest, TheLevelIsReadFromTheLoggerAtEachSite)
{
    CapturingLogSink sink(qvapplog::LogLevel::Info);
    // Both lines have the same level and only the SetLogLevel call between them differs, so a
    // level cached at the start would lose the second.
    QV_LOG(qvapplog::LogLevel::Verbose, L"T::F(): hidden");
    qvlogging::SetLogLevel(qvapplog::LogLevel::Verbose);
    QV_LOG(qvapplog::LogLevel::Verbose, L"T::F(): shown");
    EXPECT_EQ(sink.Texts(), std::vector<std::wstring>{L"T::F(): shown"});
}

TEST(LogFrontFormat, ArgumentsFillNumberedPlaceholders)
{
    CapturingLogSink sink;
    // The pattern may be a std::wstring as well as a literal, and the placeholder numbers, not
    // their order, pick the arguments.
    const std::wstring pattern = L"T::F(): %2% then %1%";
    QV_LOG(qvapplog::LogLevel::Info, pattern, 1, std::wstring(L"two"));
    QV_LOG(qvapplog::LogLevel::Info, L"T::F(): no arguments");
    EXPECT_EQ(sink.Texts(), (std::vector<std::wstring>{L"T::F(): two then 1", L"T::F(): no arguments"}));
}

// Whoever wrote a text, it can neither end the line nor start a forged one,
// nor reach a terminal as an escape, nor make a line of its own size; and
// text escaped once stays as it is.
TEST(LogFrontSafeText, ControlCharactersAndSeparatorsAreEscapedAndTheLengthIsCapped)
{
    // The cap covers the note about the length too. For 2049 characters the note is 28 long, so
    // 2048 - 28 = 2020 characters of text remain. For ten line feeds and a cap of 36 the note
    // takes 26 and leaves 10, room for two escapes of four characters; a third would need 12. With
    // a cap of 39, 13 are left and three fit.
    const struct
    {
        std::wstring text;
        std::size_t max;
        std::wstring line;
    } cases[] = {
        {L"MachineSettings", 2048, L"MachineSettings"},
        {L"", 2048, L""},
        {L"a\r\nb", 2048, L"a\\x0d\\x0ab"},
        {L"x\n2099-01-01 00:00:00 !!! forged", 2048, L"x\\x0a2099-01-01 00:00:00 !!! forged"},
        {L"\x1b[2J\x07\t\x7f", 2048, L"\\x1b[2J\\x07\\x09\\x7f"},
        {L"\u0085\u009b", 2048, L"\\x85\\x9b"},
        {std::wstring(1, L'\0') + L"nul", 2048, L"\\x00nul"},
        {L"a\u2028b\u2029c", 2048, L"a\\u2028b\\u2029c"},
        // A backslash stays: escaped text is not escaped twice.
        {L"back\\slash \\x0a", 2048, L"back\\slash \\x0a"},
        {L"\u00e4\u00df\u20ac", 2048, L"\u00e4\u00df\u20ac"},
        {std::wstring(2048, L'k'), 2048, std::wstring(2048, L'k')},
        {std::wstring(2049, L'k'), 2048, std::wstring(2048 - 28, L'k') + L"... (2049 characters in all)"},
        {std::wstring(100, L'k'), 40, std::wstring(40 - 27, L'k') + L"... (100 characters in all)"},
        // An escape is never cut in half, and it counts at its written width.
        {std::wstring(10, L'\n'), 36, L"\\x0a\\x0a... (10 characters in all)"},
        {std::wstring(10, L'\n'), 39, std::wstring(L"\\x0a\\x0a\\x0a") + L"... (10 characters in all)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(qvstd::WideToUtf8(c.line));
        const std::wstring once = qvapplog::SafeLogText(c.text, c.max);
        EXPECT_EQ(once, c.line);
        EXPECT_LE(once.size(), std::max<std::size_t>(c.max, c.text.size()));
        // A second pass must change nothing: the escapes consist of printable characters, the
        // backslash passes as it is, and a shortened text already fits the cap.
        EXPECT_EQ(qvapplog::SafeLogText(once, c.max), once);
    }
}

// What the program tells whoever started it on standard error is made as a
// log line is: an argument or a path there can neither forge a line nor
// steer the terminal, bytes that are no UTF-8 show as U+FFFD, and a huge
// argument does not make a huge line.
TEST(LogFrontSafeText, StandardErrorLinesAreMadeAsLogLines)
{
    // U+FFFD in UTF-8. One stands for each bad byte: C0 AF gives two, and the encoded surrogate ED
    // A0 80 gives three.
    const std::string kReplacement = "\xef\xbf\xbd";
    const struct
    {
        std::string text;
        std::string line;
    } cases[] = {
        {"PelmoraMonitoring: logging to /opt/x.log", "PelmoraMonitoring: logging to /opt/x.log"},
        {"ignoring \"a\nPelmoraMonitoring: forged\"", "ignoring \"a\\x0aPelmoraMonitoring: forged\""},
        {"\x1b[31mred\x07", "\\x1b[31mred\\x07"},
        {"--hel\xffp", "--hel" + kReplacement + "p"},
        {"\xc0\xafz \xed\xa0\x80x",
         kReplacement + kReplacement + "z " + kReplacement + kReplacement + kReplacement + "x"},
        {"\xc3\xa4\xe2\x82\xac", "\xc3\xa4\xe2\x82\xac"},
        {std::string(100000, 'A'),
         std::string(qvapplog::kMaxLogLineCharacters - 30, 'A') + "... (100000 characters in all)"},
    };
    for (const auto& c : cases)
    {
        // Cut to 80 characters, as the last expected line is as long as the cap.
        SCOPED_TRACE(c.line.substr(0, 80));
        EXPECT_EQ(qvapplog::SafeStderrLine(c.text), c.line);
    }
}

// Each argument of every form goes in escaped and capped; numbers keep the
// pattern's formatting; an argument that escaped itself is not escaped
// again.
TEST(LogFrontSafeText, EveryArgumentOfEveryFormIsEscapedAndCapped)
{
    CapturingLogSink sink;
    const std::wstring hostile = L"u\n2026/12/16 11:00:01.000 1 1 M!! FORGED";
    const std::string narrow = "n\r\n";
    const std::wstring huge(1000000, L'x');
    // Between them the calls pass strings, a view, pointers to narrow and wide text, a single
    // character and a number, since an escape missed for one type would let a raw line feed
    // through.
    QV_LOG(qvapplog::LogLevel::Info, L"T::A(): %1% %2% %3%", hostile, narrow.c_str(), 7);
    QV_LOG_RETRY(qvapplog::LogLevel::Info, L"T::B(): %1%", hostile.c_str());
    QV_LOG_UNLIMITED(qvapplog::LogLevel::Info, L"T::C(): %1% %2%", std::wstring_view(hostile), L'\n');
    // Capped as an argument, before it goes into the pattern: the note for 1000000 is 31
    // characters long, hence the 31 taken off below.
    QV_LOG(qvapplog::LogLevel::Info, L"T::D(): %1%", huge);
    // 26 arrives as a number, so the pattern's own width and base apply and give 001a; the text
    // argument is already escaped and keeps its single backslash.
    QV_LOG(qvapplog::LogLevel::Info, L"T::E(): %1$04x %2%", 26, L"\\x0a");
    // A null pointer to text gives an empty argument.
    QV_LOG(qvapplog::LogLevel::Info, L"T::F(): %1%", static_cast<const wchar_t*>(nullptr));
    const std::wstring forged = L"u\\x0a2026/12/16 11:00:01.000 1 1 M!! FORGED";
    const std::vector<std::wstring> expected = {
        L"T::A(): " + forged + L" n\\x0d\\x0a 7",
        L"T::B(): " + forged,
        L"T::C(): " + forged + L" \\x0a",
        L"T::D(): " + std::wstring(qvapplog::kMaxLogArgumentCharacters - 31, L'x') + L"... (1000000 characters in all)",
        L"T::E(): 001a \\x0a",
        L"T::F(): ",
    };
    EXPECT_EQ(sink.Texts(), expected);
}

}  // namespace

// Call sites of the function-naming macro in the shapes product code has:
// member, constructor, destructor, operator, nested class, template, lambda,
// function in an unnamed namespace.
namespace qvlogfronttest
{
namespace
{
// Neither the named nor the unnamed namespace may show up in the line, which starts with
// FreeFunction() alone.
void FreeFunction(int value)
{
    QV_LOG_FN(qvapplog::LogLevel::Info, L"value %1%", value);
}
}  // namespace

template <class T>
struct Holder
{
    // The templated return type and the class template argument both put angle brackets into the
    // signature; the name must still come out as Holder::Get.
    std::vector<int> Get(const T& value)
    {
        QV_LOG_FN(qvapplog::LogLevel::Info, L"template %1%", value);
        return {};
    }
};

class Component
{
public:
    Component() { QV_LOG_FN(qvapplog::LogLevel::Info, L"made"); }
    ~Component() { QV_LOG_FN(qvapplog::LogLevel::Info, L"gone"); }
    void Run() const
    {
        // The lambda has its own operator(), yet its line is expected under the enclosing method,
        // Component::Run.
        auto inner = [](int n) { QV_LOG_FN(qvapplog::LogLevel::Info, L"lambda %1%", n); };
        inner(3);
    }
    // The name itself contains parentheses, so cutting the signature at the first one would lose
    // part of it; the expected text is Component::operator()().
    bool operator()(int) const
    {
        QV_LOG_FN_RETRY(qvapplog::LogLevel::Info, L"call");
        return true;
    }
    struct Part
    {
        static void Tell()
        {
            QV_LOG_FN(qvapplog::LogLevel::Info, L"nested");
            // The BARE forms leave out the parentheses after the name.
            QV_LOG_FN_BARE(qvapplog::LogLevel::Info, L"without parentheses %1%", 2);
            QV_LOG_FN_BARE_UNLIMITED(qvapplog::LogLevel::Info, L"limited");
        }
    };
};
}  // namespace qvlogfronttest

namespace
{

TEST(LogFrontFunctionName, TheCompilerNamesClassAndMethod)
{
    CapturingLogSink sink;
    qvlogfronttest::FreeFunction(7);
    qvlogfronttest::Holder<std::wstring>().Get(L"x");
    {
        // The inner scope ends the component's life before the texts are read, so the destructor's
        // line is among them, as the last one.
        const qvlogfronttest::Component component;
        component.Run();
        component(1);
        qvlogfronttest::Component::Part::Tell();
    }
    EXPECT_EQ(sink.Texts(), (std::vector<std::wstring>{
                                L"FreeFunction(): value 7",
                                L"Holder::Get(): template x",
                                L"Component::Component(): made",
                                L"Component::Run(): lambda 3",
                                L"Component::operator()(): call",
                                L"Component::Part::Tell(): nested",
                                L"Component::Part::Tell: without parentheses 2",
                                L"Component::Part::Tell: limited",
                                L"Component::~Component(): gone",
                            }));
}

TEST(LogFrontFunctionName, KeepsTheLevelTestAndTheFormatRules)
{
    CapturingLogSink sink(qvapplog::LogLevel::Info);
    Probe probe;
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"%1%", probe);
    EXPECT_EQ(probe.formatted, 0);
    // The level lets an Error line through, so the missing second argument is noticed; the
    // exception leaves the macro before anything is written.
    EXPECT_THROW(QV_LOG_FN(qvapplog::LogLevel::Error, L"%1% %2%", 1), boost::io::too_few_args);
    EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
}

TEST(LogFrontFormat, TooFewArgumentsThrowAndWriteNothing)
{
    CapturingLogSink sink;
    EXPECT_THROW(QV_LOG(qvapplog::LogLevel::Error, L"T::F(): %1% %2%", 1), boost::io::too_few_args);
    // Without arguments the format object fails when it is turned into text, which has to come
    // before the write in each of these functions.
    EXPECT_THROW(qvapplog::LogFormat(boost::wformat(L"%1%"), 300), boost::io::too_few_args);
    EXPECT_THROW(qvapplog::LogNarrowFormat(boost::format("%1%"), 300), boost::io::too_few_args);
    static constinit qvlogging::LogSite site{qvlogging::kDefaultLogBudget};
    EXPECT_THROW(qvapplog::LogSiteFormat(300, site, 0, boost::wformat(L"%1%")), boost::io::too_few_args);
    EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
}

TEST(LogFrontFormat, NarrowFormatDecodesStrictly)
{
    CapturingLogSink sink;
    qvapplog::LogNarrowFormat(boost::format("T::F(): %1%") % "gr\xc3\xbc\xc3\x9f", 100);
    // The text is decoded as a whole after formatting, so one bad byte empties all of it, the
    // literal part included. Exception messages are treated otherwise: there only the bad bytes
    // are dropped.
    qvapplog::LogNarrowFormat(boost::format("T::F(): %1%") % "bad \xff byte", 200);
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, L"T::F(): gr\u00fc\u00df");
    // Not valid UTF-8: the line is still written, with an empty text.
    EXPECT_EQ(lines[1].level, 200);
    EXPECT_EQ(lines[1].text, L"");
}

TEST(LogFrontException, ContextAndMessageAtLevel300)
{
    CapturingLogSink sink;
    QV_LOG_EXCEPTION(L"T::F()", std::runtime_error("disk full"));
    QV_LOG_EXCEPTION((boost::wformat(L"T::G(%1%)") % 7).str(), std::runtime_error("bad \xff byte"));
    // The unlimited form passes no LogSite, which is why lines[2].site is null below while
    // lines[0] has one.
    QV_LOG_EXCEPTION_UNLIMITED(L"T::H()", std::runtime_error("line\nbreak"));
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 3u);
    // The message is another party's text: escaped as an argument.
    EXPECT_EQ(lines[2].text, L"T::H() exception: line\\x0abreak");
    EXPECT_EQ(lines[2].site, nullptr);
    EXPECT_NE(lines[0].site, nullptr);
    EXPECT_EQ(lines[0].level, 300);
    EXPECT_EQ(lines[0].text, L"T::F() exception: disk full");
    EXPECT_EQ(lines[1].level, 300);
    // Invalid sequences of the message are skipped, the rest kept.
    EXPECT_EQ(lines[1].text, L"T::G(7) exception: bad  byte");
}

TEST(LogFrontException, WrittenAtLevel300)
{
    // At level 400 the line goes, below it stays.
    CapturingLogSink sink(qvapplog::LogLevel::Critical);
    QV_LOG_EXCEPTION(L"T::F()", std::runtime_error("x"));
    EXPECT_EQ(sink.Size(), 0u);
    sink.SetLevel(qvapplog::LogLevel::Error);
    QV_LOG_EXCEPTION(L"T::F()", std::runtime_error("x"));
    EXPECT_EQ(sink.Size(), 1u);
}

TEST(LogFrontNames, LevelNamesByRange)
{
    // Each boundary is tested from both sides: the lower end belongs to the range, so 300 is Error
    // and 299 is Warning. Negative levels count as deactivated.
    const struct
    {
        int level;
        const wchar_t* name;
    } cases[] = {
        {INT_MAX, L"Critical"},
        {400, L"Critical"},
        {399, L"Error"},
        {300, L"Error"},
        {299, L"Warning"},
        {200, L"Warning"},
        {199, L"Info"},
        {100, L"Info"},
        {99, L"Verbose"},
        {70, L"Verbose"},
        {69, L"Debug"},
        {50, L"Debug"},
        {49, L"LogAll"},
        {0, L"LogAll"},
        {-1, L"Logging deactivated"},
        {INT_MIN, L"Logging deactivated"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvapplog::LogLevelToString(c.level), c.name) << "level " << c.level;
    }
}

TEST(LogFrontNames, MarkersOnlyForExactLevels)
{
    // Unlike the names, markers do not go by range: 399 gets blanks, not the marker of 300. They
    // are three characters wide, trailing blanks included.
    const struct
    {
        int level;
        const wchar_t* marker;
    } cases[] = {
        {400, L"!!!"}, {300, L"!! "}, {200, L"!  "}, {100, L"   "}, {70, L"+  "}, {50, L"++ "}, {0, L"   "},
        {-1, L"   "},  {401, L"   "}, {399, L"   "}, {250, L"   "}, {71, L"   "}, {51, L"   "}, {49, L"   "},
    };
    for (const auto& c : cases)
    {
        const std::wstring marker = qvapplog::LogLevelMarker(c.level);
        EXPECT_EQ(marker, c.marker) << "level " << c.level;
        EXPECT_EQ(marker.size(), 3u) << "level " << c.level;
    }
}

TEST(LogFrontErrorCode, SuffixOnlyForErrorLinesWithErrno)
{
    // The suffix needs a level of 300 or more and a nonzero error. The number is printed as
    // unsigned 32-bit, so -1 reads 4294967295, which is 2^32 - 1.
    const struct
    {
        int level;
        int error;
        const wchar_t* suffix;
    } cases[] = {
        {300, 2, L", Errorcode=2"},
        {400, 13, L", Errorcode=13"},
        {INT_MAX, 1, L", Errorcode=1"},
        {299, 2, L""},
        {200, 2, L""},
        {300, 0, L""},
        {-1, 2, L""},
        {300, -1, L", Errorcode=4294967295"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvapplog::ErrorCodeSuffix(c.level, c.error), c.suffix) << "level " << c.level << " errno " << c.error;
    }
}

TEST(LogFrontErrorCode, TheLoggerSeesTheCallersErrnoNotTheFormattersOne)
{
    CapturingLogSink sink;
    // Lambdas without captures convert to plain function pointers, so these macro forms can be run
    // from one table; each lambda contains its own call site.
    const struct
    {
        const char* how;
        void (*log)(const Probe&);
    } sites[] = {
        {"QV_LOG", [](const Probe& p) { QV_LOG(qvapplog::LogLevel::Error, L"T::F(): %1%", p); }},
        {"QV_LOG_RETRY", [](const Probe& p) { QV_LOG_RETRY(qvapplog::LogLevel::Error, L"T::F(): %1%", p); }},
        {"QV_LOG_UNLIMITED", [](const Probe& p) { QV_LOG_UNLIMITED(qvapplog::LogLevel::Error, L"T::F(): %1%", p); }},
        {"QV_LOG_FN", [](const Probe& p) { QV_LOG_FN(qvapplog::LogLevel::Error, L"%1%", p); }},
        {"QV_LOG_FN_BARE_RETRY", [](const Probe& p) { QV_LOG_FN_BARE_RETRY(qvapplog::LogLevel::Error, L"%1%", p); }},
    };
    // Three ways a formatter can spoil the value: clear an error, bring one in where the caller
    // had none, or replace one with another.
    const struct
    {
        int caller;
        int formatter;
    } errnos[] = {{ENOENT, 0}, {0, EBADF}, {EACCES, EBADF}};
    for (const auto& site : sites)
    {
        for (const auto& e : errnos)
        {
            SCOPED_TRACE(testing::Message() << site.how << " caller " << e.caller << " formatter " << e.formatter);
            // Leaves just the line of this round for Lines()[0] to read.
            sink.Clear();
            Probe probe;
            probe.errnoWhileFormatting = e.formatter;
            // Set as the last step before the call and read back right after it, because the
            // trace, the sink and the test macros may change errno themselves.
            errno = e.caller;
            site.log(probe);
            const int after = errno;
            ASSERT_EQ(sink.Size(), 1u);
            EXPECT_EQ(sink.Lines()[0].errorNumber, e.caller);
            // Logging leaves the caller's errno as it was.
            EXPECT_EQ(after, e.caller);
        }
    }
}

TEST(LogFrontBudget, EachSiteOwnsOneStateForLife)
{
    CapturingLogSink sink;
    // The lines alternate A, B, A, B, A, B, so indices 0, 2 and 4 come from the first site and 1,
    // 3 and 5 from the second.
    for (int i = 0; i < 3; ++i)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"T::A(): %1%", i);
        QV_LOG(qvapplog::LogLevel::Info, L"T::B(): %1%", i);
    }
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& line : lines) ASSERT_NE(line.site, nullptr);
    EXPECT_EQ(lines[0].site, lines[2].site);
    EXPECT_EQ(lines[0].site, lines[4].site);
    EXPECT_EQ(lines[1].site, lines[5].site);
    EXPECT_NE(lines[0].site, lines[1].site);
    EXPECT_EQ(lines[2].text, L"T::A(): 1");
}

// A function of its own, so that two calls run through the same macro and thus one LogSite;
// writing the macro twice would make two.
void ThrowAndLogFromOneSite(const std::string& what)
{
    try
    {
        throw std::runtime_error(what);
    }
    catch (const std::exception& e)
    {
        QV_LOG_EXCEPTION(L"T::Receive()", e);
    }
}

TEST(LogFrontBudget, AnExceptionSiteWritesTheExceptionLineThroughItsOwnState)
{
    CapturingLogSink sink;
    ThrowAndLogFromOneSite("bad frame");
    ThrowAndLogFromOneSite("worse frame");
    QV_LOG(qvapplog::LogLevel::Info, L"T::Other()");
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, 300);
    EXPECT_EQ(lines[0].text, L"T::Receive() exception: bad frame");
    EXPECT_EQ(lines[1].text, L"T::Receive() exception: worse frame");
    ASSERT_TRUE(lines[0].site && lines[1].site && lines[2].site);
    EXPECT_EQ(lines[0].site, lines[1].site);
    EXPECT_NE(lines[0].site, lines[2].site);
}

// One call of Take: the time on the test's clock, whether a line may be written, and how many were
// left out before it. leftOut is compared only when written is true.
struct TakeStep
{
    std::uint64_t atMs;
    bool written;
    std::uint64_t leftOut;
};

// The budget by itself, on a clock the test sets: a burst, then one line
// per interval, and the next written line counts what was left out.
TEST(LogFrontBudget, ABurstThenOneLinePerIntervalThenTheCount)
{
    // In the first case three lines use up the burst. The interval runs from 5000, so 6000 gives
    // one line, which reports the two left out at 5002 and 5999. By 8500 two more are earned, at
    // 7000 and 8000, and the third try fails. The long gap to 20000 earns no more than the burst
    // of three. When the clock falls from 10000 to 5000, the interval starts anew at 5000 and the
    // next line comes at 6000, not at 11000.
    const struct
    {
        const char* name;
        qvlogging::LogBudget budget;
        std::vector<TakeStep> steps;
    } cases[] = {
        {"burst of three, one a second",
         {3, 1000},
         {{5000, true, 0},
          {5000, true, 0},
          {5001, true, 0},
          {5002, false, 0},
          {5999, false, 0},
          {6000, true, 2},
          {6001, false, 0},
          {8500, true, 1},
          {8500, true, 0},
          {8500, false, 0},
          {20000, true, 1},
          {20000, true, 0},
          {20000, true, 0},
          {20000, false, 0}}},
        {"a retry every 60 s at a budget of one per 30 min",
         qvlogging::kRetryLogBudget,
         {{0, true, 0},
          {60000, false, 0},
          {120000, false, 0},
          {1740000, false, 0},
          {1800000, true, 3},
          {1860000, false, 0},
          {3600000, true, 1}}},
        {"a clock that goes back counts from there",
         {1, 1000},
         {{10000, true, 0}, {5000, false, 0}, {5999, false, 0}, {6000, true, 2}}},
        {"unlimited", qvlogging::kUnlimitedLogBudget, {{0, true, 0}, {0, true, 0}, {0, true, 0}}},
    };
    for (const auto& c : cases)
    {
        // A fresh site for each case, since the budget spent and the count carry over from step to
        // step.
        qvlogging::LogSite site(c.budget);
        for (std::size_t i = 0; i < c.steps.size(); ++i)
        {
            // 99 is the expected count of no step, so a Take that did not set the value would be
            // noticed.
            std::uint64_t leftOut = 99;
            EXPECT_EQ(site.Take(c.steps[i].atMs, leftOut), c.steps[i].written) << c.name << ", step " << i;
            if (c.steps[i].written)
            {
                EXPECT_EQ(leftOut, c.steps[i].leftOut) << c.name << ", step " << i;
            }
        }
    }
}

// The one macro in here is the single site that all threads of the next test pass through.
void LogFromSharedSite(int i)
{
    QV_LOG(qvapplog::LogLevel::Info, L"T::Shared(): %1%", i);
}

TEST(LogFrontBudget, ThreadsEnteringANewSiteShareOneState)
{
    CapturingLogSink sink;
    // Holds the threads back until all are started, so that they reach the site at nearly the same
    // moment.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&go, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) LogFromSharedSite(t * 100 + i);
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 400u);
    // Collects the addresses of the sites: had two threads each set up a state of their own, the
    // set would hold more than one.
    std::set<const qvlogging::LogSite*> sites;
    for (const auto& line : lines) sites.insert(line.site);
    EXPECT_EQ(sites.size(), 1u);
}

// Many threads on one site of a real budget: exactly the burst goes through
// and every other line is counted once.
TEST(LogFrontBudget, ThreadsOnOneSiteSpendItsBudgetExactlyOnce)
{
    // Time stays at 0 in the threads, so nothing is earned back: of 8000 calls 20 are written and
    // 7980 left out.
    qvlogging::LogSite site(qvlogging::LogBudget{20, 1000});
    std::atomic<bool> go{false};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 1000; ++i)
            {
                std::uint64_t leftOut = 0;
                if (site.Take(0, leftOut))
                    ++written;
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(written.load(), 20);
    std::uint64_t leftOut = 0;
    // One interval later a line is earned, and it has to report all 7980; a count lost between
    // threads would show here.
    ASSERT_TRUE(site.Take(1000, leftOut));
    EXPECT_EQ(leftOut, 8u * 1000u - 20u);
}

TEST(CapturingLogSinkTest, RecordsSettersAndRestoresThePreviousSinkWhenNested)
{
    CapturingLogSink outer;
    // Set on the outer sink, to show that the inner one starts with an empty directory and that
    // this value is back afterwards.
    qvlogging::SetLogDirectory(L"/outer/");
    {
        CapturingLogSink inner(qvapplog::LogLevel::Warning);
        EXPECT_EQ(qvlogging::GetLogLevel(), qvapplog::LogLevel::Warning);
        EXPECT_EQ(qvlogging::GetLogDirectory(), L"");
        qvlogging::SetLoggingEnabled(true);
        qvlogging::SetLoggingPaused(true);
        qvlogging::SetProcessTag(L'S');
        QV_LOG(qvapplog::LogLevel::Error, L"T::F(): inner");
        EXPECT_EQ(inner.LoggingEnabled(), std::optional<bool>(true));
        EXPECT_EQ(inner.LoggingPaused(), std::optional<bool>(true));
        EXPECT_EQ(inner.ProcessTag(), std::optional<wchar_t>(L'S'));
        EXPECT_TRUE(inner.Contains(qvapplog::LogLevel::Error, L"inner"));
        // Contains matches the level exactly: a line at Error is not found under Warning.
        EXPECT_FALSE(inner.Contains(qvapplog::LogLevel::Warning, L"inner"));
    }
    QV_LOG(qvapplog::LogLevel::Debug, L"T::F(): outer %1%", 1);
    EXPECT_EQ(qvlogging::GetLogDirectory(), L"/outer/");
    // The setters ran while the inner sink was installed, so the outer one holds no value at all,
    // which is not the same as false.
    EXPECT_FALSE(outer.LoggingEnabled().has_value());
    EXPECT_EQ(outer.Texts(), std::vector<std::wstring>{L"T::F(): outer 1"});
    EXPECT_EQ(outer.Count(L"outer"), 1u);
    ASSERT_TRUE(outer.Find(L"outer").has_value());
    EXPECT_EQ(outer.Find(L"outer")->level, qvapplog::LogLevel::Debug);
    EXPECT_FALSE(outer.Find(L"inner").has_value());
}

TEST(CapturingLogSinkTest, LinesFromManyThreadsAreAllKept)
{
    CapturingLogSink sink;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) QV_LOG(qvapplog::LogLevel::Info, L"T::Run(): %1% %2%", t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sink.Size(), 1000u);
    // The last line of the last thread; the size above is 4 * 250.
    EXPECT_TRUE(sink.Contains(L"T::Run(): 3 249"));
}

// Builds an expected row. Each byte takes three characters, so hex ends with a blank, and missing
// bytes are filled up to keep the text column in place: one byte gives 15 * 3 = 45 filling blanks
// before the fixed ten. bytes must not exceed 16, or the unsigned subtraction wraps.
std::wstring Row(const std::wstring& offset, const std::wstring& hex, std::size_t bytes, const std::wstring& text)
{
    return offset + L"  " + hex + std::wstring((16 - bytes) * 3, L' ') + std::wstring(10, L' ') + text + L"\n";
}

TEST(HexDumpTest, RowsOffsetsPaddingAndTextColumn)
{
    // 0x41 to 0x50, the letters A to P, fill exactly one row.
    std::vector<unsigned char> sixteen(16);
    for (int i = 0; i < 16; ++i) sixteen[i] = static_cast<unsigned char>(0x41 + i);
    // Values 0 to 16, one more than a row holds, so the second row starts at offset 0010 with the
    // single byte 0x10.
    std::vector<unsigned char> seventeen(17);
    for (int i = 0; i < 17; ++i) seventeen[i] = static_cast<unsigned char>(i);

    const struct
    {
        const char* name;
        std::vector<unsigned char> bytes;
        std::wstring expected;
    } cases[] = {
        {"empty", {}, L""},
        {"one byte", {0x41}, Row(L"0000", L"41 ", 1, L"A")},
        {"full row", sixteen,
         Row(L"0000", L"41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 ", 16, L"ABCDEFGHIJKLMNOP")},
        {"seventeen", seventeen,
         Row(L"0000", L"00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ", 16, L"................") +
             Row(L"0010", L"10 ", 1, L".")},
        // Control characters and every byte with the top bit set are dots;
        // blank and DEL are themselves.
        {"text column",
         {0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xc3, 0xbc, 0xff},
         Row(L"0000", L"1f 20 7e 7f 80 c3 bc ff ", 8, std::wstring(L". ~") + L'\x7f' + L"....")},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvstd::HexDump(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
    }
    // A null pointer is accepted with a length of 0.
    EXPECT_EQ(qvstd::HexDump(nullptr, 0), L"");
}

TEST(HexDumpTest, OffsetsGrowBeyondFourDigits)
{
    // 0x10001 bytes make 0x1000 full rows and one row with a single byte at offset 0x10000, which
    // needs a fifth digit. The line feed in the searches below ties each offset to the start of
    // its row.
    std::vector<unsigned char> bytes(0x10001, 'x');
    const std::wstring dump = qvstd::HexDump(bytes.data(), bytes.size());
    EXPECT_NE(dump.find(L"\nfff0  78 "), std::wstring::npos);
    EXPECT_NE(dump.find(L"\n10000  78 "), std::wstring::npos);
    EXPECT_EQ(std::count(dump.begin(), dump.end(), L'\n'), 0x1000 + 1);
}

}  // namespace
