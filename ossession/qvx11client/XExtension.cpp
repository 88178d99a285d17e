/*
 * Binds each X extension wrapper to what the connected server offers. IsAvailable looks at the
 * client library's function table and needs no display, while Initialize also needs an open
 * display and asks the server for the extension. Query results go into locals first and reach the
 * members once the checks have passed, so a failed Initialize leaves earlier bases and opcodes as
 * they were. SHAPE and MIT-SHM share one helper, and the other wrappers each run their own query.
 * XClient makes its wrappers anew for an opened display, so Initialize has to be called again
 * after a reopen.
 */
#include "ossession/qvx11client/XExtension.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "ossession/qvx11client/XLibraries.h"

namespace qvx11client
{

namespace
{

using Private::XCoreVTable;

// SHAPE and MIT-SHM need a screen with a visual before they are asked for.
// Logs the failure with `prefix` in front.
bool HasScreenWithVisual(Display* display, const wchar_t* prefix)
{
    // Entries of the core table may be null, so each is tested before its call. A missing function
    // then counts as a missing screen or visual and ends in the same log line and false.
    const XCoreVTable& x = XCoreVTable::Instance();
    Screen* const screen = x.XDefaultScreenOfDisplay != nullptr ? x.XDefaultScreenOfDisplay(display) : nullptr;
    if (screen == nullptr)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"%1%No screen for display", prefix);
        return false;
    }
    if (x.XDefaultVisualOfScreen == nullptr || x.XDefaultVisualOfScreen(screen) == nullptr)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"%1%No visual for screen", prefix);
        return false;
    }
    return true;
}

// SHAPE and MIT-SHM have no version query of their own: the server's
// answer to the core extension query is all there is to learn.
bool InitializeServedExtension(bool available, const std::shared_ptr<Display>& display, const wchar_t* name,
                               const char* extension, std::int32_t& majorOpcode, std::int32_t& eventBaseOut,
                               std::int32_t& errorBaseOut)
{
    // The library check comes before the display check: with both missing, the log names the
    // extension as unavailable. The display was already fetched as an argument by then, and a null
    // one is accepted and refused below.
    if (!available)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"%1%: Extension unavailable", name);
        return false;
    }
    if (!display)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"%1%: Display not open", name);
        return false;
    }
    // The joined prefix is a temporary that lives until the whole condition has been evaluated, so
    // the pointer stays valid during the call but must not be kept by the callee.
    if (!HasScreenWithVisual(display.get(), (std::wstring(name) + L": ").c_str()))
    {
        return false;
    }
    // XQueryExtension writes through all three pointers. The caller passes its own members as the
    // output references, so they are assigned only after success.
    int opcode = 0;
    int eventBase = -1;
    int errorBase = -1;
    if (!XCoreVTable::Instance().XQueryExtension(display.get(), extension, &opcode, &eventBase, &errorBase))
    {
        QV_LOG(qvapplog::LogLevel::Error, L"%1%: Extension not found", name);
        return false;
    }
    majorOpcode = opcode;
    eventBaseOut = eventBase;
    errorBaseOut = errorBase;
    QV_LOG(qvapplog::LogLevel::Info, L"%1%: Initialised %2% extension (base=%3% error=%4%)", name,
           qvstd::Utf8ToWide(extension), eventBase, errorBase);
    return true;
}

}  // namespace

bool XFixes::IsAvailable() const
{
    return Private::XFixesVTable::Instance().IsValid();
}

// Succeeds only when the library table is valid, the display is open and the server knows the
// extension. A closed display gives false without a log line here. The pointer from LockDisplay is
// held until the return, so it covers the query.
bool XFixes::Initialize()
{
    if (!IsAvailable())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"XFixes: Extension unavailable");
        return false;
    }
    const auto display = LockDisplay();
    if (!display)
    {
        return false;
    }
    int eventBase = -1;
    int errorBase = -1;
    if (!Private::XFixesVTable::Instance().XFixesQueryExtension(display.get(), &eventBase, &errorBase))
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"XFixes extension not found");
        return false;
    }
    m_eventBase = eventBase;
    m_errorBase = errorBase;
    QV_LOG(qvapplog::LogLevel::Info, L"Initialised XFixes extension (base=%1% error=%2%)", m_eventBase, m_errorBase);
    return true;
}

bool XDamage::IsAvailable() const
{
    return Private::XDamageVTable::Instance().IsValid();
}

// Takes the same steps as XFixes, but a server without the extension is logged as a warning here,
// not as critical: callers see the same false either way.
bool XDamage::Initialize()
{
    if (!IsAvailable())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"XDamage: Extension unavailable");
        return false;
    }
    const auto display = LockDisplay();
    if (!display)
    {
        return false;
    }
    int eventBase = -1;
    int errorBase = -1;
    if (!Private::XDamageVTable::Instance().XDamageQueryExtension(display.get(), &eventBase, &errorBase))
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"XDamage extension not found");
        return false;
    }
    m_eventBase = eventBase;
    m_errorBase = errorBase;
    QV_LOG(qvapplog::LogLevel::Info, L"Initialised XDamage extension (base=%1% error=%2%)", m_eventBase, m_errorBase);
    return true;
}

bool XInput::IsAvailable() const
{
    return Private::XInputVTable::Instance().IsValid();
}

bool XInput::Initialize()
{
    if (!IsAvailable())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"XInput: Extension unavailable");
        return false;
    }
    const auto display = LockDisplay();
    if (!display)
    {
        return false;
    }
    int opcode = 0;
    int eventBase = -1;
    int errorBase = -1;
    // Presence is asked through the core query, by the server's exact, case-sensitive extension
    // name. No XInput version is negotiated here.
    if (!XCoreVTable::Instance().XQueryExtension(display.get(), "XInputExtension", &opcode, &eventBase, &errorBase))
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"XInput extension not found");
        return false;
    }
    m_eventBase = eventBase;
    m_errorBase = errorBase;
    QV_LOG(qvapplog::LogLevel::Info, L"Initialised XInput extension (base=%1% error=%2%)", m_eventBase, m_errorBase);
    return true;
}

bool XTest::IsAvailable() const
{
    return Private::XTestVTable::Instance().IsValid();
}

bool XTest::Initialize()
{
    if (!IsAvailable())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"XTest: Extension unavailable");
        return false;
    }
    const auto display = LockDisplay();
    if (!display)
    {
        return false;
    }
    int eventBase = -1;
    int errorBase = -1;
    // XTestQueryExtension overwrites these with the server's version on success. They are starting
    // values, not a minimum: a server answering 2.1 is accepted and stored as 2.1.
    int major = 2;
    int minor = 2;
    if (!Private::XTestVTable::Instance().XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor))
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"XTest: Extension not found (available version=%1%.%2%)", major, minor);
        return false;
    }
    m_eventBase = eventBase;
    m_errorBase = errorBase;
    m_majorVersion = major;
    m_minorVersion = minor;
    QV_LOG(qvapplog::LogLevel::Info, L"Initialized XTest (event=%1%, error=%2%, version=%3%.%4%)", m_eventBase,
           m_errorBase, m_majorVersion, m_minorVersion);
    return true;
}

bool XShape::IsAvailable() const
{
    return Private::XShapeVTable::Instance().IsValid();
}

bool XShape::Initialize()
{
    // The temporary from LockDisplay lives until the helper returns, which keeps the display
    // pointer valid throughout. The major opcode is kept here along with the two bases.
    return InitializeServedExtension(IsAvailable(), LockDisplay(), L"XShape", "SHAPE", m_majorOpcode, m_eventBase,
                                     m_errorBase);
}

bool XShm::IsAvailable() const
{
    return Private::XShmVTable::Instance().IsValid();
}

bool XShm::Initialize()
{
    return InitializeServedExtension(IsAvailable(), LockDisplay(), L"XShm", "MIT-SHM", m_majorOpcode, m_eventBase,
                                     m_errorBase);
}

bool XKb::IsAvailable() const
{
    return Private::XkbVTable::Instance().IsValid();
}

// Checks compatibility twice, first of the client library and then of the server, since either
// side may be the one that does not fit. The members take the version the server query gave, not
// the library's.
bool XKb::Initialize()
{
    if (!IsAvailable())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"XKb: Extension unavailable");
        return false;
    }
    const auto display = LockDisplay();
    if (!display)
    {
        return false;
    }
    constexpr int kRequiredMajor = 1;
    constexpr int kRequiredMinor = 0;
    const Private::XkbVTable& xkb = Private::XkbVTable::Instance();
    // Both numbers go in as the version wanted and come out as the one found, so the failure
    // message can show the required and the present version side by side.
    int major = kRequiredMajor;
    int minor = kRequiredMinor;
    if (!xkb.XkbLibraryVersion(&major, &minor))
    {
        QV_LOG(qvapplog::LogLevel::Critical,
               L"XKb: Cannot open X11 keyboard. Present Xkb extension (client) is incompatible with required "
               L"version: required %1%.%2% - present %3%.%4%",
               kRequiredMajor, kRequiredMinor, major, minor);
        return false;
    }
    QV_LOG(qvapplog::LogLevel::Verbose, L"XKb: found compatible Xkb client library (version=%1%.%2%)", major, minor);
    // The library check has overwritten both numbers with its own version. Without this reset the
    // server would be asked for the library's version instead of 1.0.
    major = kRequiredMajor;
    minor = kRequiredMinor;
    int opcode = 0;
    int eventBase = -1;
    int errorBase = -1;
    if (!xkb.XkbQueryExtension(display.get(), &opcode, &eventBase, &errorBase, &major, &minor))
    {
        QV_LOG(qvapplog::LogLevel::Critical,
               L"XKb: Cannot open X11 keyboard. Present Xkb extension (server) is incompatible with required "
               L"version: required %1%.%2% - present %3%.%4%",
               kRequiredMajor, kRequiredMinor, major, minor);
        return false;
    }
    m_eventBase = eventBase;
    m_errorBase = errorBase;
    m_majorVersion = major;
    m_minorVersion = minor;
    QV_LOG(qvapplog::LogLevel::Info, L"Initialised Xkb extension (event=%1%, error=%2%, version=%3%.%4%)", m_eventBase,
           m_errorBase, m_majorVersion, m_minorVersion);
    return true;
}

bool XRandR::IsAvailable() const
{
    return Private::XRandRVTable::Instance().IsValid();
}

// Packs the version as major in the third byte and minor in the second, so codes compare in
// version order: 1.2 gives 0x10000 + 0x200 = 0x10200. Everything else with a nonzero major is
// capped at 0x10400, so 1.5 and 2.0 both give the code of 1.4. Major 0 gives 0, the value that
// stands for no usable version.
std::int32_t XRandR::VersionCode(int major, int minor)
{
    if (major == 0)
    {
        return 0;
    }
    if (major == 1 && minor >= 0 && minor <= 3)
    {
        return 0x10000 + (minor << 8);
    }
    return 0x10400;
}

bool XRandR::Initialize()
{
    // Cleared before any check, so after a failed call the code reads 0 even if an earlier one had
    // succeeded. The bases and the separate version numbers are not cleared.
    m_versionCode = 0;
    const auto display = LockDisplay();
    if (!display)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"XRandR: Display unavailable");
        return false;
    }
    if (!IsAvailable())
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"XRandR: Extension unavailable");
        return false;
    }
    const Private::XRandRVTable& xrr = Private::XRandRVTable::Instance();
    int eventBase = -1;
    int errorBase = -1;
    if (!xrr.XRRQueryExtension(display.get(), &eventBase, &errorBase))
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"Unable to initialise XRandR");
        return false;
    }
    // The result of XRRQueryVersion is not looked at: major stays 0 when no version was obtained,
    // and the test below turns that, or a server reporting 0.x, into a failure without a log line.
    int major = 0;
    int minor = 0;
    xrr.XRRQueryVersion(display.get(), &major, &minor);
    if (major == 0)
    {
        return false;
    }
    m_eventBase = eventBase;
    m_errorBase = errorBase;
    m_majorVersion = major;
    m_minorVersion = minor;
    m_versionCode = VersionCode(major, minor);
    QV_LOG(qvapplog::LogLevel::Info, L"Initialised XRandR extension %1%.%2% (base=%3% error=%4%)", m_majorVersion,
           m_minorVersion, m_eventBase, m_errorBase);
    return true;
}

}  // namespace qvx11client
