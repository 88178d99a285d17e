#include "ossession/qvx11client/XLibraries.h"

#include <mutex>

namespace qvx11client
{

namespace
{

std::mutex& CandidatesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& XlibCandidates()
{
    static std::vector<std::string> candidates{"libX11.so.6", "libX11.so"};
    return candidates;
}

// Functions of libX11 that the table must find for the library to count as
// complete although this client does not call them itself.
constexpr const char* kOtherCoreFunctions[] = {"XAllocColor",
                                               "XChangeKeyboardMapping",
                                               "XChangeWindowAttributes",
                                               "XCheckTypedWindowEvent",
                                               "XConvertSelection",
                                               "XCreateColormap",
                                               "XCreateGC",
                                               "XCreateSimpleWindow",
                                               "XCreateWindow",
                                               "XDestroyWindow",
                                               "XEventsQueued",
                                               "XFillRectangle",
                                               "XFreeColors",
                                               "XFreeGC",
                                               "XGetAtomName",
                                               "XGetInputFocus",
                                               "XGetKeyboardMapping",
                                               "XGetPointerMapping",
                                               "XGetSelectionOwner",
                                               "XGetWindowAttributes",
                                               "XGrabServer",
                                               "XKeysymToString",
                                               "XMapWindow",
                                               "XMatchVisualInfo",
                                               "XMaxRequestSize",
                                               "XMoveWindow",
                                               "XNextEvent",
                                               "XPending",
                                               "XQueryExtension",
                                               "XQueryPointer",
                                               "XQueryTree",
                                               "XRaiseWindow",
                                               "XScreenCount",
                                               "XSelectInput",
                                               "XSendEvent",
                                               "XSetBackground",
                                               "XSetForeground",
                                               "XSetSelectionOwner",
                                               "XStringToKeysym",
                                               "XSynchronize",
                                               "XTranslateCoordinates",
                                               "XUngrabServer",
                                               "_XFlush",
                                               "_XReadPad",
                                               "_XReply"};

}  // namespace

void SetXlibFileCandidates(std::vector<std::string> candidates)
{
    std::lock_guard<std::mutex> lock(CandidatesMutex());
    XlibCandidates() = std::move(candidates);
}

namespace Private
{

XCoreVTable& XCoreVTable::Instance()
{
    static XCoreVTable table([] {
        std::lock_guard<std::mutex> lock(CandidatesMutex());
        return XlibCandidates();
    }());
    return table;
}

XCoreVTable::XCoreVTable(const std::vector<std::string>& candidates) : LateBinding(candidates)
{
    Resolve(
        XInitThreads, "XInitThreads", +[]() -> Status { return 0; });
    Resolve(
        XOpenDisplay, "XOpenDisplay", +[](const char*) -> Display* { return nullptr; });
    Resolve(
        XCloseDisplay, "XCloseDisplay", +[](Display*) { return 0; });
    Resolve(
        XSetErrorHandler, "XSetErrorHandler", +[](XErrorHandler) -> XErrorHandler { return nullptr; });
    Resolve(
        XSetIOErrorHandler, "XSetIOErrorHandler", +[](XIOErrorHandler) -> XIOErrorHandler { return nullptr; });
    Resolve(
        XSetAuthorization, "XSetAuthorization", +[](char*, int, char*, int) {});
    Resolve(
        XInternAtom, "XInternAtom", +[](Display*, const char*, Bool) -> Atom { return 0; });
    Resolve(
        XRootWindow, "XRootWindow", +[](Display*, int) -> Window { return 0; });
    Resolve(
        XGetWindowProperty, "XGetWindowProperty",
        +[](Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*, unsigned long*,
            unsigned char**) { return 0; });
    Resolve(
        XChangeProperty, "XChangeProperty",
        +[](Display*, Window, Atom, Atom, int, int, const unsigned char*, int) { return 0; });
    Resolve(
        XDeleteProperty, "XDeleteProperty", +[](Display*, Window, Atom) { return 0; });
    Resolve(
        XFree, "XFree", +[](void*) { return 0; });
    Resolve(
        XGetErrorText, "XGetErrorText", +[](Display*, int, char*, int) { return 0; });
    Resolve(
        XSync, "XSync", +[](Display*, Bool) { return 0; });
    Resolve(
        XFlush, "XFlush", +[](Display*) { return 0; });
    for (const char* name : kOtherCoreFunctions)
    {
        if (GetSymbol(name) == nullptr)
        {
            ReportMissingRequiredFunction(name);
            SetValid(false);
        }
    }
    // Optional: read without touching the valid flag.
    XSetIOErrorExitHandler =
        reinterpret_cast<void (*)(Display*, XIOErrorExitHandler, void*)>(GetSymbol("XSetIOErrorExitHandler"));
}

XAuthVTable& XAuthVTable::Instance()
{
    static XAuthVTable table;
    return table;
}

XAuthVTable::XAuthVTable() : LateBinding(std::vector<std::string>{"libXau.so.6", "libXau.so"})
{
    Resolve(
        XauDisposeAuth, "XauDisposeAuth", +[](Xauth*) {});
    Resolve(
        XauReadAuth, "XauReadAuth", +[](std::FILE*) -> Xauth* { return nullptr; });
    Resolve(
        XauWriteAuth, "XauWriteAuth", +[](std::FILE*, Xauth*) { return 0; });
}

}  // namespace Private

bool IsXlibAvailable()
{
    return Private::XCoreVTable::Instance().IsValid();
}

}  // namespace qvx11client
