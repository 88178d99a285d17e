/*
 * Checks the X extension wrappers of an XClient against a real Xvfb server. The fixture starts a
 * server for its test and asks xdpyinfo for the opcodes and bases served; the tests then
 * initialise the wrappers and compare their numbers and log lines with that independent answer. A
 * table test pins the RandR version codes and needs no server. The library tests run in child
 * processes, because library file names have to be set before the function tables are built, and
 * the child's exit code carries the verdict back.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvsystem/SysUser.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"
#include "ossession/qvx11client/XClient.h"
#include "ossession/qvx11client/XLibraries.h"
#include "ossession/testing/XvfbServer.h"

namespace
{

using qvossessiontest::XvfbServer;
using qvx11client::XClient;
namespace Level = qvapplog::LogLevel;

// Widens char by char without decoding, so it is meant for ASCII text such as extension names,
// display names and libX11's English error texts.
std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// One extension as the X server reports it; an absent base is 0.
struct ServedExtension
{
    int opcode = 0;
    // 0 stands for "none" here, while a wrapper that is not initialised answers -1; the tests rely
    // on the two being different.
    int eventBase = 0;
    int errorBase = 0;
};

// The extensions the server serves, as xdpyinfo -queryExtensions lists them:
//     DAMAGE  (opcode: 143, base event: 91, base error: 152)
std::map<std::string, ServedExtension> QueryExtensions(const XvfbServer& server)
{
    std::map<std::string, ServedExtension> served;
    // The timeout keeps a hung xdpyinfo from blocking the test for more than 60 s. Its error
    // output joins the pipe, where the parser below passes over it as lines without an opcode.
    const std::string command = "XAUTHORITY='" + server.AuthFile() + "' /usr/bin/timeout -s KILL 60 " +
                                "/usr/bin/xdpyinfo -queryExtensions -display " + server.DisplayName() + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        // An empty map is the only sign of failure; the fixture's check of the names then fails on
        // the first one.
        return served;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr)
    {
        const std::string text(line);
        // The two spaces belong to the marker, so the position found is the end of the name. Lines
        // without it, such as the display's general data, are skipped.
        const std::size_t open = text.find("  (opcode: ");
        if (open == std::string::npos)
        {
            continue;
        }
        // For "    DAMAGE  (opcode: 143, ..." the first non-space is at 4 and the marker at 10, so
        // 6 characters are taken: "DAMAGE".
        const std::string name = text.substr(text.find_first_not_of(' '), open - text.find_first_not_of(' '));
        ServedExtension extension;
        std::sscanf(text.c_str() + open, "  (opcode: %d", &extension.opcode);
        // Each base is searched for on its own, as the server may report an extension without
        // events or without errors; a base not found keeps its 0.
        const std::size_t event = text.find("base event: ");
        if (event != std::string::npos)
        {
            std::sscanf(text.c_str() + event, "base event: %d", &extension.eventBase);
        }
        const std::size_t error = text.find("base error: ");
        if (error != std::string::npos)
        {
            std::sscanf(text.c_str() + error, "base error: %d", &extension.errorBase);
        }
        served[name] = extension;
    }
    ::pclose(pipe);
    return served;
}

// The whole text and the level must match, so a changed number or an added word in a log line
// makes the test fail.
bool HasLine(const qvtesting::CapturingLogSink& log, int level, const std::wstring& text)
{
    for (const auto& line : log.Lines())
    {
        if (line.level == level && line.text == text)
        {
            return true;
        }
    }
    return false;
}

// libX11 keeps the error texts it once read for the life of the process;
// the tables unload it at exit, after which the leak checker would take that
// cache for a leak. The test keeps the library loaded to the end.
void KeepXlibLoaded()
{
    // A function's static is initialised once, so later calls open nothing more. RTLD_NODELETE
    // keeps the library mapped even when other handles to it are closed. A failed load goes
    // unnoticed here; SetUp asks IsXlibAvailable afterwards.
    [[maybe_unused]] static void* const handle = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NODELETE);
}

// Gives a test its own server and the numbers that server reports. A skip or a failed assertion in
// SetUp keeps the test body from running, so the bodies can use m_server and m_served without
// checking them again.
class XExtensionServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KeepXlibLoaded();
        if (!XvfbServer::IsInstalled())
        {
            GTEST_SKIP() << "Xvfb and xauth are not installed (scripts/install-deps installs them)";
        }
        // Unlike a missing Xvfb, a missing xdpyinfo is a failure and not a skip: without it there
        // is nothing to compare the wrappers with.
        ASSERT_EQ(::access("/usr/bin/xdpyinfo", X_OK), 0)
            << "xdpyinfo (x11-utils) is missing: run scripts/install-deps";
        ASSERT_TRUE(qvx11client::IsXlibAvailable());
        m_server = std::make_unique<XvfbServer>(m_dir.Path() + "/server.auth");
        ASSERT_TRUE(m_server->IsRunning());
        m_served = QueryExtensions(*m_server);
        // The tests read m_served with operator[], which would quietly add an entry of zeros for
        // an absent name. Checking the names here rules that out.
        for (const char* name :
             {"XFIXES", "DAMAGE", "XInputExtension", "XTEST", "XKEYBOARD", "SHAPE", "MIT-SHM", "RANDR"})
        {
            ASSERT_EQ(m_served.count(name), 1u) << "the server does not serve " << name;
        }
    }

    // Uses the authority file the fixture's server was started with. It only returns the outcome,
    // so that the caller's ASSERT_TRUE ends the test itself and not just this helper.
    bool Open(XClient& client)
    {
        return client.OpenDisplayWithAuthority({m_server->AuthFile(), ""}, m_server->DisplayName(),
                                               qvsystem::SysUser(0));
    }

    // Declared before the server, so it is destroyed after it: the folder with the authority file
    // outlasts the server that uses it.
    qvostest::TempDir m_dir;
    std::unique_ptr<XvfbServer> m_server;
    // Keyed by the server's spelling, such as "XInputExtension", not by the wrappers' names, such
    // as "XInput".
    std::map<std::string, ServedExtension> m_served;
};

// Follows the wrappers through three states: bound to an open display, initialised, and unbound by
// CloseDisplay. The last state has to show the same unset numbers as the first.
TEST_F(XExtensionServer, EveryExtensionTakesTheNumbersTheServerReports)
{
    XClient client;
    ASSERT_TRUE(Open(client));
    qvtesting::CapturingLogSink log;

    // Bound, but nothing asked yet.
    EXPECT_EQ(client.GetXFixes().GetEventBase(), -1);
    // Unset is 0 for an opcode or a version code, but -1 for a base, because 0 is a base that an
    // initialised extension can have.
    EXPECT_EQ(client.GetXShape().GetMajorOpcode(), 0);
    EXPECT_EQ(client.GetXRandR().GetVersionCode(), 0);

    const ServedExtension fixes = m_served["XFIXES"];
    const ServedExtension damage = m_served["DAMAGE"];
    const ServedExtension input = m_served["XInputExtension"];
    const ServedExtension test = m_served["XTEST"];
    const ServedExtension keyboard = m_served["XKEYBOARD"];
    const ServedExtension shape = m_served["SHAPE"];
    const ServedExtension shm = m_served["MIT-SHM"];
    const ServedExtension randr = m_served["RANDR"];

    const struct
    {
        const char* name;
        // A reference, so the loop after CloseDisplay asks the very wrappers that were initialised
        // in the first loop.
        qvx11client::XExtension& extension;
        ServedExtension served;
        // Empty where the loop checks no line: those of XTest, XKb and XRandR carry a version that
        // is known only after Initialize, and are checked one by one below.
        std::wstring line;
    } cases[] = {
        {"XFixes", client.GetXFixes(), fixes,
         L"Initialised XFixes extension (base=" + std::to_wstring(fixes.eventBase) + L" error=" +
             std::to_wstring(fixes.errorBase) + L")"},
        {"XInput", client.GetXInput(), input,
         L"Initialised XInput extension (base=" + std::to_wstring(input.eventBase) + L" error=" +
             std::to_wstring(input.errorBase) + L")"},
        {"XTest", client.GetXTest(), test, L""},
        {"XShape", client.GetXShape(), shape,
         L"XShape: Initialised SHAPE extension (base=" + std::to_wstring(shape.eventBase) + L" error=" +
             std::to_wstring(shape.errorBase) + L")"},
        {"XShm", client.GetXShm(), shm,
         L"XShm: Initialised MIT-SHM extension (base=" + std::to_wstring(shm.eventBase) + L" error=" +
             std::to_wstring(shm.errorBase) + L")"},
        {"XKb", client.GetXKb(), keyboard, L""},
        {"XDamage", client.GetXDamage(), damage,
         L"Initialised XDamage extension (base=" + std::to_wstring(damage.eventBase) + L" error=" +
             std::to_wstring(damage.errorBase) + L")"},
        {"XRandR", client.GetXRandR(), randr, L""},
    };
    for (const auto& c : cases)
    {
        EXPECT_TRUE(c.extension.IsAvailable()) << c.name;
        EXPECT_TRUE(c.extension.Initialize()) << c.name << "\n" << log.Dump();
        EXPECT_EQ(c.extension.GetEventBase(), c.served.eventBase) << c.name;
        EXPECT_EQ(c.extension.GetErrorBase(), c.served.errorBase) << c.name;
        if (!c.line.empty())
        {
            EXPECT_TRUE(HasLine(log, Level::Info, c.line)) << c.name << "\n" << log.Dump();
        }
    }
    EXPECT_EQ(client.GetXShape().GetMajorOpcode(), shape.opcode);
    EXPECT_EQ(client.GetXShm().GetMajorOpcode(), shm.opcode);

    // The versions come from the server; the lines carry them.
    const auto& xtest = client.GetXTest();
    // The expected lines are built from the version the wrapper itself reports, so this bound is
    // what keeps an unset -1 from passing.
    EXPECT_GE(xtest.GetMajorVersion(), 2);
    EXPECT_TRUE(HasLine(log, Level::Info,
                        L"Initialized XTest (event=" + std::to_wstring(test.eventBase) + L", error=" +
                            std::to_wstring(test.errorBase) + L", version=" + std::to_wstring(xtest.GetMajorVersion()) +
                            L"." + std::to_wstring(xtest.GetMinorVersion()) + L")"))
        << log.Dump();
    const auto& xkb = client.GetXKb();
    EXPECT_EQ(xkb.GetMajorVersion(), 1);
    EXPECT_TRUE(HasLine(log, Level::Info,
                        L"Initialised Xkb extension (event=" + std::to_wstring(keyboard.eventBase) + L", error=" +
                            std::to_wstring(keyboard.errorBase) + L", version=" +
                            std::to_wstring(xkb.GetMajorVersion()) + L"." + std::to_wstring(xkb.GetMinorVersion()) +
                            L")"))
        << log.Dump();
    // Ends after "1." because the minor version depends on the client library installed.
    EXPECT_TRUE(log.Contains(Level::Verbose, L"XKb: found compatible Xkb client library (version=1.")) << log.Dump();
    const auto& xrandr = client.GetXRandR();
    EXPECT_EQ(xrandr.GetMajorVersion(), 1);
    // The code is capped while the version is not: a server of version 1.6 reports minor 6, yet
    // its code is 0x10400.
    EXPECT_EQ(xrandr.GetVersionCode(),
              qvx11client::XRandR::VersionCode(xrandr.GetMajorVersion(), xrandr.GetMinorVersion()));
    EXPECT_GE(xrandr.GetVersionCode(), 0x10200);
    EXPECT_TRUE(HasLine(log, Level::Info,
                        L"Initialised XRandR extension " + std::to_wstring(xrandr.GetMajorVersion()) + L"." +
                            std::to_wstring(xrandr.GetMinorVersion()) + L" (base=" + std::to_wstring(randr.eventBase) +
                            L" error=" + std::to_wstring(randr.errorBase) + L")"))
        << log.Dump();

    // Closing unbinds every wrapper: the numbers are gone, and asking again
    // finds no display.
    ASSERT_TRUE(client.CloseDisplay());
    EXPECT_EQ(client.GetDisplay(), nullptr);
    // Drops the lines of the first phase, so that the count of 3 at the end covers only what the
    // wrappers log once the display is closed.
    log.Clear();
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.extension.GetEventBase(), -1) << c.name;
        EXPECT_EQ(c.extension.GetErrorBase(), -1) << c.name;
        EXPECT_EQ(c.extension.GetMajorVersion(), -1) << c.name;
        EXPECT_FALSE(c.extension.Initialize()) << c.name;
    }
    EXPECT_EQ(client.GetXShape().GetMajorOpcode(), 0);
    EXPECT_EQ(client.GetXRandR().GetVersionCode(), 0);
    EXPECT_TRUE(HasLine(log, Level::Error, L"XShape: Display not open")) << log.Dump();
    EXPECT_TRUE(HasLine(log, Level::Error, L"XShm: Display not open")) << log.Dump();
    EXPECT_TRUE(HasLine(log, Level::Warning, L"XRandR: Display unavailable")) << log.Dump();
    // The others return quietly.
    EXPECT_EQ(log.Size(), 3u) << log.Dump();
}

// Provokes an error from three extensions and from the core protocol, each with an id that names
// nothing, and checks the logged number, request name and text. The number is relative to an
// extension's base, while the text is looked up by the raw code.
TEST_F(XExtensionServer, ErrorOfAnExtensionIsLoggedWithItsCodeInTheExtension)
{
    XClient client;
    ASSERT_TRUE(Open(client));
    // The list's type is spelled out because the wrappers are of different classes, from which no
    // common pointer type could be deduced.
    for (qvx11client::XExtension* extension : std::initializer_list<qvx11client::XExtension*>{
             &client.GetXFixes(), &client.GetXInput(), &client.GetXTest(), &client.GetXShape(), &client.GetXShm(),
             &client.GetXKb(), &client.GetXDamage(), &client.GetXRandR()})
    {
        ASSERT_TRUE(extension->Initialize());
    }
    qvx11client::Display* const display = client.GetDisplay();
    ASSERT_NE(display, nullptr);
    auto& x = qvx11client::Private::XCoreVTable::Instance();
    // An id no client was given.
    constexpr unsigned long kBogus = 0x3ffffff;

    // The code an error is shown with: less the largest error base not above
    // it of the extensions that raise errors, RandR left out (and SHAPE's
    // and XTEST's base of 0 counting as well).
    const auto inExtension = [&](int code) {
        // With bases 0, 128, 129, 140 and 152, a code of 148 has 140 as its largest base not above
        // it and gives 8. A code below all the non-zero bases, such as 3, leaves the base at 0 and
        // comes back unchanged.
        int base = 0;
        for (const char* name : {"XFIXES", "XInputExtension", "XTEST", "SHAPE", "MIT-SHM", "XKEYBOARD", "DAMAGE"})
        {
            const int candidate = m_served[name].errorBase;
            if (candidate <= code && candidate > base)
            {
                base = candidate;
            }
        }
        return code - base;
    };
    const int badRegion = m_served["XFIXES"].errorBase;   // XFixes' first error
    const int badDamage = m_served["DAMAGE"].errorBase;   // DAMAGE's first error
    const int badCrtc = m_served["RANDR"].errorBase + 1;  // RandR's second error
    constexpr int kBadWindow = 3;

    const struct
    {
        const char* what;
        // Held as a function so that the request is sent inside the loop, after that case's log
        // sink exists.
        std::function<void()> request;
        int code;
        std::wstring request_name;
        // 0 for the two codes that are an extension's first error. RandR's is computed, since it
        // depends on which other base lies below it.
        int expected;
    } cases[] = {
        {"XFixesDestroyRegion",
         [&] { qvx11client::Private::XFixesVTable::Instance().XFixesDestroyRegion(display, kBogus); }, badRegion,
         L"[extension]", 0},
        {"XDamageDestroy", [&] { qvx11client::Private::XDamageVTable::Instance().XDamageDestroy(display, kBogus); },
         badDamage, L"[extension]", 0},
        {"XRRGetCrtcGammaSize",
         [&] { qvx11client::Private::XRandRVTable::Instance().XRRGetCrtcGammaSize(display, kBogus); }, badCrtc,
         L"[extension]", inExtension(badCrtc)},
        {"XDestroyWindow", [&] { x.XDestroyWindow(display, kBogus); }, kBadWindow, L"[X_DestroyWindow]", kBadWindow},
    };
    for (const auto& c : cases)
    {
        // A fresh sink for each case: the count of one "X Error " line at the end is then that
        // request's alone.
        qvtesting::CapturingLogSink log;
        c.request();
        // Xlib buffers requests, and errors arrive later than the call that caused them. XSync
        // sends what is buffered and waits for the server to have handled it, so the error is
        // logged before the log is read. The 0 keeps queued events.
        x.XSync(display, 0);
        char text[500] = {};
        x.XGetErrorText(display, c.code, text, sizeof(text));
        const auto line = log.Find(L"X Error ");
        ASSERT_TRUE(line.has_value()) << c.what << "\n" << log.Dump();
        EXPECT_EQ(line->level, Level::Error) << c.what;
        const std::wstring head =
            L"X Error " + std::to_wstring(c.expected) + L" on " + Wide(m_server->DisplayName()) + L", Req ";
        // rfind from position 0 can match only at the start, so this is a test for the prefix; a
        // result of npos means the line begins otherwise.
        EXPECT_EQ(line->text.rfind(head, 0), 0u) << c.what << ": " << std::string(line->text.begin(), line->text.end());
        EXPECT_NE(line->text.find(c.request_name), std::wstring::npos) << c.what;
        // The text is the library's for the code the server sent.
        EXPECT_EQ(line->text.substr(line->text.size() - std::string(text).size()), Wide(text)) << c.what;
        EXPECT_EQ(log.Count(L"X Error "), 1u) << c.what;
    }
    // RandR's own base is not taken off its errors.
    EXPECT_NE(inExtension(badCrtc), 1);
}

TEST(XRandRVersion, CodeOfTheServersVersion)
{
    const struct
    {
        int major;
        int minor;
        std::int32_t code;
    } cases[] = {
        {1, 0, 0x10000}, {1, 1, 0x10100}, {1, 2, 0x10200}, {1, 3, 0x10300}, {1, 4, 0x10400},
        {1, 5, 0x10400}, {1, 6, 0x10400}, {2, 0, 0x10400}, {0, 9, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qvx11client::XRandR::VersionCode(c.major, c.minor), c.code) << c.major << "." << c.minor;
    }
}

// In a child of its own, so the tables are built there with the test's file
// names: the missing or short libraries, and the others as the machine has
// them.
struct MissingLibraryCase
{
    const char* what;
    // Each file becomes its library's only candidate, so there is no falling back to the machine's
    // own copy.
    std::vector<std::pair<qvx11client::XLibrary, std::string>> files;
    // Names as in InitialiseWith's table. The list has to be complete, as an extension that is off
    // without being named here counts as a fault.
    std::vector<std::string> unavailable;
};

// Returns the child's exit code: 0 when exactly the listed extensions are off, 1 when one differs,
// 2 without a server and 3 without a display. The reason goes to stderr, which the death test
// shows when it fails.
int InitialiseWith(const MissingLibraryCase& c)
{
    for (const auto& [library, file] : c.files)
    {
        // Has to come before the client is made, as the tables are built from these names when
        // they are first used.
        qvx11client::SetLibraryFileCandidates(library, {file});
    }
    qvostest::TempDir dir;
    XvfbServer server(dir.Path() + "/server.auth");
    if (!server.IsRunning())
    {
        std::fprintf(stderr, "no server\n");
        return 2;
    }
    // Set up ahead of the client, so a warning is caught whether it is written at opening or by
    // Initialize.
    qvtesting::CapturingLogSink log;
    XClient client;
    if (!client.OpenDisplayWithAuthority({server.AuthFile(), ""}, server.DisplayName(), qvsystem::SysUser(0)))
    {
        std::fprintf(stderr, "no display\n");
        return 3;
    }
    const std::pair<std::string, qvx11client::XExtension*> extensions[] = {
        {"XFixes", &client.GetXFixes()},   {"XInput", &client.GetXInput()}, {"XTest", &client.GetXTest()},
        {"XShape", &client.GetXShape()},   {"XShm", &client.GetXShm()},     {"XKb", &client.GetXKb()},
        {"XDamage", &client.GetXDamage()}, {"XRandR", &client.GetXRandR()},
    };
    int faults = 0;
    for (const auto& [name, extension] : extensions)
    {
        const bool missing = std::find(c.unavailable.begin(), c.unavailable.end(), name) != c.unavailable.end();
        const bool initialised = extension->Initialize();
        const bool logged = HasLine(log, Level::Warning, Wide(name) + L": Extension unavailable");
        // A missing extension must refuse to initialise, log its warning, be unavailable and keep
        // a base of -1; one that is present must do the opposite on all four counts. A base of 0
        // is accepted for it, since an extension without events has that.
        if (initialised == missing || logged != missing || extension->IsAvailable() == missing ||
            (missing && extension->GetEventBase() != -1) || (!missing && extension->GetEventBase() < 0))
        {
            std::fprintf(stderr, "%s: initialised %d, logged %d\n", name.c_str(), initialised, logged);
            // Goes on after a fault, so one run reports each extension that differs.
            ++faults;
        }
    }
    if (faults != 0)
    {
        std::fprintf(stderr, "%s\n", log.Dump().c_str());
        return 1;
    }
    return 0;
}

TEST(XExtensionLibraryMissing, OnlyItsExtensionIsOff)
{
    if (!XvfbServer::IsInstalled())
    {
        GTEST_SKIP() << "Xvfb and xauth are not installed (scripts/install-deps installs them)";
    }
    // In this style the child starts the program anew instead of continuing a copy of this
    // process, so it inherits no tables already built by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One library can carry several extensions: without libXext, three are off. A library that
    // loads but lacks a function counts as missing too, as the libXi case shows.
    const MissingLibraryCase cases[] = {
        {"no libXdamage, a libXi without XIChangeProperty",
         {{qvx11client::XLibrary::Xdamage, "/nonexistent/libXdamage.so.1"},
          {qvx11client::XLibrary::Xi, QV_PARTIAL_LIBXI}},
         {"XDamage", "XInput"}},
        {"no libXext", {{qvx11client::XLibrary::Xext, "/nonexistent/libXext.so.6"}}, {"XShape", "XShm", "XKb"}},
        {"no libXrandr, no libXtst, no libXfixes",
         {{qvx11client::XLibrary::Xrandr, "/nonexistent/libXrandr.so.2"},
          {qvx11client::XLibrary::Xtst, "/nonexistent/libXtst.so.6"},
          {qvx11client::XLibrary::Xfixes, "/nonexistent/libXfixes.so.3"}},
         {"XRandR", "XTest", "XFixes"}},
    };
    for (const auto& c : cases)
    {
        // InitialiseWith returns before _Exit runs, so its server is stopped and its folder
        // removed. _Exit then skips the exit handlers and the destructors of statics.
        EXPECT_EXIT(std::_Exit(InitialiseWith(c)), ::testing::ExitedWithCode(0), "") << c.what;
    }
}

TEST(XLibraryShort, OneMissingFunctionLeavesLibX11Incomplete)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qvx11client::SetXlibFileCandidates({QV_PARTIAL_LIBX11});
            qvtesting::CapturingLogSink log;
            const bool incomplete = !qvx11client::IsXlibAvailable();
            const auto& x = qvx11client::Private::XCoreVTable::Instance();
            // The missing slot holds a stand-in that answers 0.
            const bool replaced = x._XReply(nullptr, nullptr, 0, 0) == 0;
            const bool named =
                log.Count(L"Could not resolve required function") == 1 && log.Contains(Level::Error, L"'_XReply'");
            if (!(incomplete && replaced && named))
            {
                std::fprintf(stderr, "%d %d %d\n%s", incomplete, replaced, named, log.Dump().c_str());
            }
            std::_Exit(incomplete && replaced && named ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
