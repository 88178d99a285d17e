/*
 * Loads the X client libraries at run time and fills one table of function pointers for each group
 * of functions. On first use a table's Instance copies its library's file list under the mutex and
 * hands it to the constructor, which passes it to LateBinding and then looks up the slots by name.
 * A required function that is not found is replaced by a typed stub from MissingFor. A new file
 * list has to be set before the first Instance call that reads it.
 */
#include "ossession/qvx11client/XLibraries.h"

#include <map>
#include <mutex>
#include <type_traits>

namespace qvx11client
{

namespace
{

// Guards the map in CandidateTable. A function-local static is built on first use, so static
// initialisers elsewhere can already call in.
std::mutex& CandidatesMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hands out a bare reference, so the caller must hold CandidatesMutex for as long as it uses it.
std::map<XLibrary, std::vector<std::string>>& CandidateTable()
{
    // The versioned name comes first because the plain ".so" link is usually installed only with
    // development packages.
    static std::map<XLibrary, std::vector<std::string>> candidates{
        {XLibrary::X11, {"libX11.so.6", "libX11.so"}},
        {XLibrary::Xau, {"libXau.so.6", "libXau.so"}},
        {XLibrary::Xdamage, {"libXdamage.so.1", "libXdamage.so"}},
        {XLibrary::Xfixes, {"libXfixes.so.3", "libXfixes.so"}},
        {XLibrary::Xi, {"libXi.so.6", "libXi.so"}},
        {XLibrary::Xext, {"libXext.so.6", "libXext.so"}},
        {XLibrary::Xrandr, {"libXrandr.so.2", "libXrandr.so"}},
        {XLibrary::Xtst, {"libXtst.so.6", "libXtst.so"}},
    };
    return candidates;
}

// Returns a copy made under the lock, so a library is loaded without holding the mutex. Even this
// read needs the lock: operator[] would insert an empty list for a library without an entry.
std::vector<std::string> CandidatesOf(XLibrary library)
{
    std::lock_guard<std::mutex> lock(CandidatesMutex());
    return CandidateTable()[library];
}

// The stand-in for a function the library lacks: returns 0 (or an empty
// pointer), or nothing when the X function has no result.
template <class Function>
struct Missing;

// Splits a function pointer type into result and arguments, so the stub has exactly the slot's
// signature. For XFlush, an int (*)(Display*), Call takes a Display* and returns int 0. A variadic
// function matches nothing here and fails to compile.
template <class Result, class... Arguments>
struct Missing<Result (*)(Arguments...)>
{
    static Result Call(Arguments...)
    {
        // The arguments are ignored, so output parameters keep whatever the caller put there.
        if constexpr (!std::is_void_v<Result>)
        {
            return Result{};
        }
    }
};

// The argument only lets the compiler deduce the slot's type; its value, still nullptr at that
// point, is not read.
template <class Function>
Function MissingFor(const Function&)
{
    return &Missing<Function>::Call;
}

}  // namespace

// Resolves a slot of the table by the slot's own name.
#define QV_X_RESOLVE(slot) Resolve(slot, #slot, MissingFor(slot))

// Replaces the whole list. The three Xext tables each read it at their own first use, so a call
// between two of them reaches only the later ones.
void SetLibraryFileCandidates(XLibrary library, std::vector<std::string> candidates)
{
    std::lock_guard<std::mutex> lock(CandidatesMutex());
    CandidateTable()[library] = std::move(candidates);
}

void SetXlibFileCandidates(std::vector<std::string> candidates)
{
    SetLibraryFileCandidates(XLibrary::X11, std::move(candidates));
}

namespace Private
{

// CandidatesOf runs only for the call that builds the table; later calls take no mutex.
XCoreVTable& XCoreVTable::Instance()
{
    static XCoreVTable table(CandidatesOf(XLibrary::X11));
    return table;
}

// The base is constructed before the default initialisers set the slots to nullptr, so the
// look-ups have to stand in the body; any earlier and they would be overwritten.
XCoreVTable::XCoreVTable(const std::vector<std::string>& candidates) : LateBinding(candidates)
{
    // Becomes Resolve(XAllocColor, "XAllocColor", MissingFor(XAllocColor)), so a slot must be
    // spelled exactly like the exported symbol. A slot declared without such a line stays nullptr.
    QV_X_RESOLVE(XAllocColor);
    QV_X_RESOLVE(XChangeKeyboardMapping);
    QV_X_RESOLVE(XChangeProperty);
    QV_X_RESOLVE(XChangeWindowAttributes);
    QV_X_RESOLVE(XCheckTypedWindowEvent);
    QV_X_RESOLVE(XCloseDisplay);
    QV_X_RESOLVE(XConvertSelection);
    QV_X_RESOLVE(XCreateColormap);
    QV_X_RESOLVE(XCreateGC);
    QV_X_RESOLVE(XCreateSimpleWindow);
    QV_X_RESOLVE(XCreateWindow);
    QV_X_RESOLVE(XDeleteProperty);
    QV_X_RESOLVE(XDestroyWindow);
    QV_X_RESOLVE(XEventsQueued);
    QV_X_RESOLVE(XFillRectangle);
    QV_X_RESOLVE(XFlush);
    QV_X_RESOLVE(XFree);
    QV_X_RESOLVE(XFreeColors);
    QV_X_RESOLVE(XFreeGC);
    QV_X_RESOLVE(XGetAtomName);
    QV_X_RESOLVE(XGetErrorText);
    QV_X_RESOLVE(XGetInputFocus);
    QV_X_RESOLVE(XGetKeyboardMapping);
    QV_X_RESOLVE(XGetPointerMapping);
    QV_X_RESOLVE(XGetSelectionOwner);
    QV_X_RESOLVE(XGetWindowAttributes);
    QV_X_RESOLVE(XGetWindowProperty);
    QV_X_RESOLVE(XGrabServer);
    QV_X_RESOLVE(XInitThreads);
    QV_X_RESOLVE(XInternAtom);
    QV_X_RESOLVE(XKeysymToString);
    QV_X_RESOLVE(XMapWindow);
    QV_X_RESOLVE(XMatchVisualInfo);
    QV_X_RESOLVE(XMaxRequestSize);
    QV_X_RESOLVE(XMoveWindow);
    QV_X_RESOLVE(XNextEvent);
    QV_X_RESOLVE(XOpenDisplay);
    QV_X_RESOLVE(XPending);
    QV_X_RESOLVE(XQueryExtension);
    QV_X_RESOLVE(XQueryPointer);
    QV_X_RESOLVE(XQueryTree);
    QV_X_RESOLVE(XRaiseWindow);
    QV_X_RESOLVE(XRootWindow);
    QV_X_RESOLVE(XScreenCount);
    QV_X_RESOLVE(XSelectInput);
    QV_X_RESOLVE(XSendEvent);
    QV_X_RESOLVE(XSetAuthorization);
    QV_X_RESOLVE(XSetBackground);
    QV_X_RESOLVE(XSetErrorHandler);
    QV_X_RESOLVE(XSetForeground);
    QV_X_RESOLVE(XSetIOErrorHandler);
    QV_X_RESOLVE(XSetSelectionOwner);
    QV_X_RESOLVE(XStringToKeysym);
    QV_X_RESOLVE(XSync);
    QV_X_RESOLVE(XSynchronize);
    QV_X_RESOLVE(XTranslateCoordinates);
    QV_X_RESOLVE(XUngrabServer);
    QV_X_RESOLVE(_XFlush);
    QV_X_RESOLVE(_XReadPad);
    QV_X_RESOLVE(_XReply);
    // Optional: read without touching the valid flag.
    XSetIOErrorExitHandler =
        reinterpret_cast<void (*)(Display*, XIOErrorExitHandler, void*)>(GetSymbol("XSetIOErrorExitHandler"));
    // No stub stands behind the optional slots, so callers test the pointer first. The compiler
    // cannot check the cast against the library's real signature.
    XDefaultScreenOfDisplay = reinterpret_cast<Screen* (*)(Display*)>(GetSymbol("XDefaultScreenOfDisplay"));
    XDefaultVisualOfScreen = reinterpret_cast<Visual* (*)(Screen*)>(GetSymbol("XDefaultVisualOfScreen"));
}

XAuthVTable& XAuthVTable::Instance()
{
    static XAuthVTable table(CandidatesOf(XLibrary::Xau));
    return table;
}

XAuthVTable::XAuthVTable(const std::vector<std::string>& candidates) : LateBinding(candidates)
{
    QV_X_RESOLVE(XauDisposeAuth);
    QV_X_RESOLVE(XauReadAuth);
    QV_X_RESOLVE(XauWriteAuth);
}

XDamageVTable& XDamageVTable::Instance()
{
    static XDamageVTable table(CandidatesOf(XLibrary::Xdamage));
    return table;
}

XDamageVTable::XDamageVTable(const std::vector<std::string>& candidates) : LateBinding(candidates)
{
    QV_X_RESOLVE(XDamageCreate);
    QV_X_RESOLVE(XDamageDestroy);
    QV_X_RESOLVE(XDamageQueryExtension);
}

XFixesVTable& XFixesVTable::Instance()
{
    static XFixesVTable table(CandidatesOf(XLibrary::Xfixes));
    return table;
}

XFixesVTable::XFixesVTable(const std::vector<std::string>& candidates) : LateBinding(candidates)
{
    QV_X_RESOLVE(XFixesCreateRegion);
    QV_X_RESOLVE(XFixesCreateRegionFromWindow);
    QV_X_RESOLVE(XFixesDestroyRegion);
    QV_X_RESOLVE(XFixesGetCursorImage);
    QV_X_RESOLVE(XFixesQueryExtension);
    QV_X_RESOLVE(XFixesSelectCursorInput);
    QV_X_RESOLVE(XFixesSelectSelectionInput);
    QV_X_RESOLVE(XFixesSetWindowShapeRegion);
}

XInputVTable& XInputVTable::Instance()
{
    static XInputVTable table(CandidatesOf(XLibrary::Xi));
    return table;
}

// The XIChangeProperty and XIGetProperty pair belongs to XInput 2, the device list to the first
// version, so a libXi with only the older interface leaves this table incomplete.
XInputVTable::XInputVTable(const std::vector<std::string>& candidates) : LateBinding(candidates)
{
    QV_X_RESOLVE(XIChangeProperty);
    QV_X_RESOLVE(_XiGetDevicePresenceNotifyEvent);
    QV_X_RESOLVE(XIGetProperty);
    QV_X_RESOLVE(XFreeDeviceList);
    QV_X_RESOLVE(XListInputDevices);
    QV_X_RESOLVE(XSelectExtensionEvent);
}

// Built over the Xext list, so pointing XLibrary::X11 at another file does not redirect this
// table.
XkbVTable& XkbVTable::Instance()
{
    static XkbVTable table(CandidatesOf(XLibrary::Xext));
    return table;
}

XkbVTable::XkbVTable(const std::vector<std::string>& candidates) : LateBinding(candidates)
{
    QV_X_RESOLVE(XkbFreeClientMap);
    QV_X_RESOLVE(XkbGetMap);
    QV_X_RESOLVE(XkbGetState);
    QV_X_RESOLVE(XkbKeysymToModifiers);
    QV_X_RESOLVE(XkbLibraryVersion);
    QV_X_RESOLVE(XkbLockModifiers);
    QV_X_RESOLVE(XkbLatchModifiers);
    QV_X_RESOLVE(XkbQueryExtension);
    QV_X_RESOLVE(XkbSelectEvents);
    QV_X_RESOLVE(XkbSetDetectableAutoRepeat);
    QV_X_RESOLVE(XkbUseExtension);
}

XRandRVTable& XRandRVTable::Instance()
{
    static XRandRVTable table(CandidatesOf(XLibrary::Xrandr));
    return table;
}

// Asks for the screen configuration calls and the later CRTC and output calls together; a
// libXrandr that has only the former leaves the table incomplete.
XRandRVTable::XRandRVTable(const std::vector<std::string>& candidates) : LateBinding(candidates)
{
    QV_X_RESOLVE(XRRConfigCurrentConfiguration);
    QV_X_RESOLVE(XRRConfigRates);
    QV_X_RESOLVE(XRRConfigSizes);
    QV_X_RESOLVE(XRRFreeScreenConfigInfo);
    QV_X_RESOLVE(XRRGetScreenInfo);
    QV_X_RESOLVE(XRRQueryExtension);
    QV_X_RESOLVE(XRRQueryVersion);
    QV_X_RESOLVE(XRRSelectInput);
    QV_X_RESOLVE(XRRUpdateConfiguration);
    QV_X_RESOLVE(XRRSetScreenConfigAndRate);
    QV_X_RESOLVE(XRRFreeCrtcInfo);
    QV_X_RESOLVE(XRRFreeOutputInfo);
    QV_X_RESOLVE(XRRFreeScreenResources);
    QV_X_RESOLVE(XRRGetCrtcInfo);
    QV_X_RESOLVE(XRRGetOutputInfo);
    QV_X_RESOLVE(XRRGetScreenResources);
    QV_X_RESOLVE(XRRSetCrtcConfig);
    QV_X_RESOLVE(XRRSetScreenSize);
    QV_X_RESOLVE(XRRGetCrtcGammaSize);
    QV_X_RESOLVE(XRRSetCrtcGamma);
    QV_X_RESOLVE(XRRAllocGamma);
}

XShapeVTable& XShapeVTable::Instance()
{
    static XShapeVTable table(CandidatesOf(XLibrary::Xext));
    return table;
}

XShapeVTable::XShapeVTable(const std::vector<std::string>& candidates) : LateBinding(candidates)
{
    QV_X_RESOLVE(XShapeCombineMask);
    QV_X_RESOLVE(XShapeSelectInput);
}

XShmVTable& XShmVTable::Instance()
{
    static XShmVTable table(CandidatesOf(XLibrary::Xext));
    return table;
}

XShmVTable::XShmVTable(const std::vector<std::string>& candidates) : LateBinding(candidates)
{
    QV_X_RESOLVE(XShmAttach);
    QV_X_RESOLVE(XShmCreateImage);
    QV_X_RESOLVE(XShmDetach);
    QV_X_RESOLVE(XShmGetImage);
    QV_X_RESOLVE(XShmPutImage);
}

XTestVTable& XTestVTable::Instance()
{
    static XTestVTable table(CandidatesOf(XLibrary::Xtst));
    return table;
}

XTestVTable::XTestVTable(const std::vector<std::string>& candidates) : LateBinding(candidates)
{
    QV_X_RESOLVE(XTestFakeButtonEvent);
    QV_X_RESOLVE(XTestFakeKeyEvent);
    QV_X_RESOLVE(XTestFakeMotionEvent);
    QV_X_RESOLVE(XTestGrabControl);
    QV_X_RESOLVE(XTestQueryExtension);
}

}  // namespace Private

#undef QV_X_RESOLVE

// The first call loads libX11 and so fixes its file list. The answer concerns the library alone;
// no display is opened.
bool IsXlibAvailable()
{
    return Private::XCoreVTable::Instance().IsValid();
}

}  // namespace qvx11client
