/*
 * Gives the client typed access to the X libraries without linking against them. A caller takes a
 * table from its Instance, asks IsValid whether it is complete, and calls the slots like ordinary
 * functions. File lists set through the functions below count only if they arrive before that
 * first Instance call. A slot's name is also the symbol looked up, and its signature is written by
 * hand over the types of XLibTypes.h, so a new function needs a declaration here and a matching
 * look-up in the table's constructor.
 */
#pragma once

// The run-time tables over the X libraries. Each is built once, on first
// use, and stays for the life of the process, complete or not; a function
// the library lacks is a stub that returns 0 or does nothing, so every slot
// can be called.
//
// Thread safety: construction is one-time and thread-safe; afterwards the
// tables are read-only.

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/qvlatebinding/LateBinding.h"
#include "ossession/qvx11client/XLibTypes.h"

namespace qvx11client
{

// The library files a table loads. Xext serves three tables (Xkb, SHAPE,
// MIT-SHM).
enum class XLibrary
{
    // The values serve as keys of the file lists; the tables themselves are separate classes.
    X11,
    Xau,
    Xdamage,
    Xfixes,
    Xi,
    // Changing this one list redirects all three tables, so a partial file can leave one complete
    // and another not.
    Xext,
    Xrandr,
    Xtst,
};

// The files tried for a library, in order. Takes effect only before the
// tables over it are first built (tests point them at a missing or a
// partial file).
void SetLibraryFileCandidates(XLibrary library, std::vector<std::string> candidates);
// Shorthand for XLibrary::X11. It reaches the core table only, not the Xkb one.
void SetXlibFileCandidates(std::vector<std::string> candidates);

namespace Private
{

// The core calls every client needs, from opening the display to events, properties and drawing.
// Its completeness is what IsXlibAvailable reports; the extension tables are judged separately.
class XCoreVTable : public qvlatebinding::LateBinding
{
public:
    // Returns the same object for the life of the process, so the reference may be kept.
    static XCoreVTable& Instance();
    // Public, so a table can also be built over other files beside the shared one, without
    // changing what Instance returns.
    explicit XCoreVTable(const std::vector<std::string>& candidates);

    Status (*XAllocColor)(Display*, Colormap, XColor*) = nullptr;
    int (*XChangeKeyboardMapping)(Display*, int, int, KeySym*, int) = nullptr;
    // For format 32 Xlib expects an array of long, not of 32-bit integers: on a 64-bit system two
    // items take 16 bytes in memory, though 8 go to the server.
    int (*XChangeProperty)(Display*, Window, Atom, Atom, int, int, const unsigned char*, int) = nullptr;
    int (*XChangeWindowAttributes)(Display*, Window, unsigned long, XSetWindowAttributes*) = nullptr;
    Bool (*XCheckTypedWindowEvent)(Display*, Window, int, XEvent*) = nullptr;
    int (*XCloseDisplay)(Display*) = nullptr;
    int (*XConvertSelection)(Display*, Atom, Atom, Atom, Window, Time) = nullptr;
    Colormap (*XCreateColormap)(Display*, Window, Visual*, int) = nullptr;
    GC (*XCreateGC)(Display*, Drawable, unsigned long, XGCValues*) = nullptr;
    Window (*XCreateSimpleWindow)(Display*, Window, int, int, unsigned int, unsigned int, unsigned int, unsigned long,
                                  unsigned long) = nullptr;
    Window (*XCreateWindow)(Display*, Window, int, int, unsigned int, unsigned int, unsigned int, int, unsigned int,
                            Visual*, unsigned long, XSetWindowAttributes*) = nullptr;
    int (*XDeleteProperty)(Display*, Window, Atom) = nullptr;
    int (*XDestroyWindow)(Display*, Window) = nullptr;
    int (*XEventsQueued)(Display*, int) = nullptr;
    int (*XFillRectangle)(Display*, Drawable, GC, int, int, unsigned int, unsigned int) = nullptr;
    int (*XFlush)(Display*) = nullptr;
    // Releases what Xlib allocated, such as the name from XGetAtomName or the data from
    // XGetWindowProperty; the C++ delete must not be used on it.
    int (*XFree)(void*) = nullptr;
    int (*XFreeColors)(Display*, Colormap, unsigned long*, int, unsigned long) = nullptr;
    int (*XFreeGC)(Display*, GC) = nullptr;
    char* (*XGetAtomName)(Display*, Atom) = nullptr;
    int (*XGetErrorText)(Display*, int, char*, int) = nullptr;
    int (*XGetInputFocus)(Display*, Window*, int*) = nullptr;
    KeySym* (*XGetKeyboardMapping)(Display*, KeyCode, int, int*) = nullptr;
    int (*XGetPointerMapping)(Display*, unsigned char*, int) = nullptr;
    Window (*XGetSelectionOwner)(Display*, Atom) = nullptr;
    Status (*XGetWindowAttributes)(Display*, Window, XWindowAttributes*) = nullptr;
    // Returns kSuccess, which is 0, when it worked, and 0 is also what the stub returns. Check the
    // table's validity and the returned data pointer rather than the result alone.
    int (*XGetWindowProperty)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*,
                              unsigned long*, unsigned char**) = nullptr;
    int (*XGrabServer)(Display*) = nullptr;
    Status (*XInitThreads)() = nullptr;
    // The stub's 0 is no atom, yet it equals kAnyPropertyType, so passed on as a requested type it
    // would match every type.
    Atom (*XInternAtom)(Display*, const char*, Bool) = nullptr;
    char* (*XKeysymToString)(KeySym) = nullptr;
    int (*XMapWindow)(Display*, Window) = nullptr;
    Status (*XMatchVisualInfo)(Display*, int, int, int, XVisualInfo*) = nullptr;
    // Counted in units of four bytes: a result of 65535 allows a request of 262140 bytes.
    long (*XMaxRequestSize)(Display*) = nullptr;
    int (*XMoveWindow)(Display*, Window, int, int) = nullptr;
    int (*XNextEvent)(Display*, XEvent*) = nullptr;
    // An empty pointer means no connection, and the stub returns the same, so callers need no
    // separate case for a missing library.
    Display* (*XOpenDisplay)(const char*) = nullptr;
    int (*XPending)(Display*) = nullptr;
    // The three outputs are the major opcode, the first event and the first error, in that order.
    Bool (*XQueryExtension)(Display*, const char*, int*, int*, int*) = nullptr;
    Bool (*XQueryPointer)(Display*, Window, Window*, Window*, int*, int*, int*, int*, unsigned int*) = nullptr;
    Status (*XQueryTree)(Display*, Window, Window*, Window*, Window**, unsigned int*) = nullptr;
    int (*XRaiseWindow)(Display*, Window) = nullptr;
    Window (*XRootWindow)(Display*, int) = nullptr;
    int (*XScreenCount)(Display*) = nullptr;
    int (*XSelectInput)(Display*, Window, long) = nullptr;
    Status (*XSendEvent)(Display*, Window, Bool, long, XEvent*) = nullptr;
    // Sets the authorization for connections opened later in this process, so it has to come
    // before XOpenDisplay.
    void (*XSetAuthorization)(char*, int, char*, int) = nullptr;
    int (*XSetBackground)(Display*, GC, unsigned long) = nullptr;
    // The handler is shared by the whole process, not kept per display. The previous one is
    // returned so that a temporary handler can be put back.
    XErrorHandler (*XSetErrorHandler)(XErrorHandler) = nullptr;
    int (*XSetForeground)(Display*, GC, unsigned long) = nullptr;
    XIOErrorHandler (*XSetIOErrorHandler)(XIOErrorHandler) = nullptr;
    int (*XSetSelectionOwner)(Display*, Atom, Window, Time) = nullptr;
    KeySym (*XStringToKeysym)(const char*) = nullptr;
    // A nonzero last argument throws away the events still queued; pass 0 to keep them.
    int (*XSync)(Display*, Bool) = nullptr;
    XAfterFunction (*XSynchronize)(Display*, Bool) = nullptr;
    Bool (*XTranslateCoordinates)(Display*, Window, Window, int, int, int*, int*, Window*) = nullptr;
    int (*XUngrabServer)(Display*) = nullptr;
    // This and the next two are Xlib's internals for extension code that speaks the protocol
    // itself. The leading underscore is part of the symbol's name.
    void (*_XFlush)(Display*) = nullptr;
    void (*_XReadPad)(Display*, char*, long) = nullptr;
    Status (*_XReply)(Display*, XReply*, int, Bool) = nullptr;

    // Not part of the table's completeness, read where present.
    // Newer libX11 only: lets a lost connection return instead of exit().
    void (*XSetIOErrorExitHandler)(Display*, XIOErrorExitHandler, void*) = nullptr;
    // The function forms of Xlib's DefaultScreenOfDisplay and
    // DefaultVisualOfScreen, so the display's layout need not be known here.
    Screen* (*XDefaultScreenOfDisplay)(Display*) = nullptr;
    // Takes the screen from XDefaultScreenOfDisplay, so the pair is of use only when both are
    // present.
    Visual* (*XDefaultVisualOfScreen)(Screen*) = nullptr;
};

class XAuthVTable : public qvlatebinding::LateBinding
{
public:
    static XAuthVTable& Instance();
    explicit XAuthVTable(const std::vector<std::string>& candidates);

    // Frees an entry from XauReadAuth together with its strings; XFree is not a substitute.
    void (*XauDisposeAuth)(Xauth*) = nullptr;
    // Reads one entry for each call and returns an empty pointer at the end of the file, so with
    // the stub a reading loop ends at once, as on an empty file.
    Xauth* (*XauReadAuth)(std::FILE*) = nullptr;
    int (*XauWriteAuth)(std::FILE*, Xauth*) = nullptr;
};

class XDamageVTable : public qvlatebinding::LateBinding
{
public:
    static XDamageVTable& Instance();
    explicit XDamageVTable(const std::vector<std::string>& candidates);

    // Each handle created here is given back through XDamageDestroy.
    Damage (*XDamageCreate)(Display*, Drawable, int) = nullptr;
    void (*XDamageDestroy)(Display*, Damage) = nullptr;
    Bool (*XDamageQueryExtension)(Display*, int*, int*) = nullptr;
};

class XFixesVTable : public qvlatebinding::LateBinding
{
public:
    static XFixesVTable& Instance();
    explicit XFixesVTable(const std::vector<std::string>& candidates);

    XserverRegion (*XFixesCreateRegion)(Display*, XRectangle*, int) = nullptr;
    XserverRegion (*XFixesCreateRegionFromWindow)(Display*, Window, int) = nullptr;
    void (*XFixesDestroyRegion)(Display*, XserverRegion) = nullptr;
    // The caller owns the returned image and releases it with XFree from the core table.
    XFixesCursorImage* (*XFixesGetCursorImage)(Display*) = nullptr;
    Bool (*XFixesQueryExtension)(Display*, int*, int*) = nullptr;
    void (*XFixesSelectCursorInput)(Display*, Window, unsigned long) = nullptr;
    void (*XFixesSelectSelectionInput)(Display*, Window, Atom, unsigned long) = nullptr;
    void (*XFixesSetWindowShapeRegion)(Display*, Window, int, int, int, XserverRegion) = nullptr;
};

class XInputVTable : public qvlatebinding::LateBinding
{
public:
    static XInputVTable& Instance();
    explicit XInputVTable(const std::vector<std::string>& candidates);

    void (*XIChangeProperty)(Display*, int, Atom, Atom, int, int, unsigned char*, int) = nullptr;
    int (*_XiGetDevicePresenceNotifyEvent)(Display*) = nullptr;
    Status (*XIGetProperty)(Display*, int, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*, unsigned long*,
                            unsigned char**) = nullptr;
    void (*XFreeDeviceList)(XDeviceInfo*) = nullptr;
    // Writes the number of devices to its second argument. The stub leaves that count untouched,
    // so set it to 0 first. The list goes back through XFreeDeviceList.
    XDeviceInfo* (*XListInputDevices)(Display*, int*) = nullptr;
    int (*XSelectExtensionEvent)(Display*, Window, XEventClass*, int) = nullptr;
};

// Xkb lives in libX11; its functions are taken through libXext's handle,
// which reaches them among libXext's own dependencies.
class XkbVTable : public qvlatebinding::LateBinding
{
public:
    static XkbVTable& Instance();
    explicit XkbVTable(const std::vector<std::string>& candidates);

    void (*XkbFreeClientMap)(XkbDescRec*, unsigned int, Bool) = nullptr;
    XkbDescRec* (*XkbGetMap)(Display*, unsigned int, unsigned int) = nullptr;
    Status (*XkbGetState)(Display*, unsigned int, XkbStateRec*) = nullptr;
    unsigned int (*XkbKeysymToModifiers)(Display*, KeySym) = nullptr;
    // Both arguments go in and out: the caller supplies the version it was built for and gets the
    // library's back.
    Bool (*XkbLibraryVersion)(int*, int*) = nullptr;
    Bool (*XkbLockModifiers)(Display*, unsigned int, unsigned int, unsigned int) = nullptr;
    Bool (*XkbLatchModifiers)(Display*, unsigned int, unsigned int, unsigned int) = nullptr;
    Bool (*XkbQueryExtension)(Display*, int*, int*, int*, int*, int*) = nullptr;
    Bool (*XkbSelectEvents)(Display*, unsigned int, unsigned int, unsigned int) = nullptr;
    Bool (*XkbSetDetectableAutoRepeat)(Display*, Bool, Bool*) = nullptr;
    Bool (*XkbUseExtension)(Display*, int*, int*) = nullptr;
};

class XRandRVTable : public qvlatebinding::LateBinding
{
public:
    static XRandRVTable& Instance();
    explicit XRandRVTable(const std::vector<std::string>& candidates);

    // Like XRRConfigRates and XRRConfigSizes, it reads from a configuration got by
    // XRRGetScreenInfo. The arrays those two return belong to it and end with
    // XRRFreeScreenConfigInfo.
    SizeID (*XRRConfigCurrentConfiguration)(XRRScreenConfiguration*, Rotation*) = nullptr;
    short* (*XRRConfigRates)(XRRScreenConfiguration*, int, int*) = nullptr;
    XRRScreenSize* (*XRRConfigSizes)(XRRScreenConfiguration*, int*) = nullptr;
    void (*XRRFreeScreenConfigInfo)(XRRScreenConfiguration*) = nullptr;
    XRRScreenConfiguration* (*XRRGetScreenInfo)(Display*, Window) = nullptr;
    Bool (*XRRQueryExtension)(Display*, int*, int*) = nullptr;
    Status (*XRRQueryVersion)(Display*, int*, int*) = nullptr;
    void (*XRRSelectInput)(Display*, Window, int) = nullptr;
    int (*XRRUpdateConfiguration)(XEvent*) = nullptr;
    Status (*XRRSetScreenConfigAndRate)(Display*, XRRScreenConfiguration*, Drawable, int, Rotation, short,
                                        Time) = nullptr;
    void (*XRRFreeCrtcInfo)(XRRCrtcInfo*) = nullptr;
    void (*XRRFreeOutputInfo)(XRROutputInfo*) = nullptr;
    void (*XRRFreeScreenResources)(XRRScreenResources*) = nullptr;
    // Needs the resources from XRRGetScreenResources. The result is freed on its own with
    // XRRFreeCrtcInfo, apart from the resources.
    XRRCrtcInfo* (*XRRGetCrtcInfo)(Display*, XRRScreenResources*, RRCrtc) = nullptr;
    XRROutputInfo* (*XRRGetOutputInfo)(Display*, XRRScreenResources*, RROutput) = nullptr;
    XRRScreenResources* (*XRRGetScreenResources)(Display*, Window) = nullptr;
    Status (*XRRSetCrtcConfig)(Display*, XRRScreenResources*, RRCrtc, Time, int, int, RRMode, Rotation, RROutput*,
                               int) = nullptr;
    void (*XRRSetScreenSize)(Display*, Window, int, int, int, int) = nullptr;
    int (*XRRGetCrtcGammaSize)(Display*, RRCrtc) = nullptr;
    void (*XRRSetCrtcGamma)(Display*, RRCrtc, XRRCrtcGamma*) = nullptr;
    // The size should be the one XRRGetCrtcGammaSize reports for the CRTC that XRRSetCrtcGamma
    // will set.
    XRRCrtcGamma* (*XRRAllocGamma)(int) = nullptr;
};

// Has no query function of its own; XQueryExtension in the core table can ask for an extension by
// name.
class XShapeVTable : public qvlatebinding::LateBinding
{
public:
    static XShapeVTable& Instance();
    explicit XShapeVTable(const std::vector<std::string>& candidates);

    void (*XShapeCombineMask)(Display*, Window, int, int, int, Pixmap, int) = nullptr;
    void (*XShapeSelectInput)(Display*, Window, unsigned long) = nullptr;
};

class XShmVTable : public qvlatebinding::LateBinding
{
public:
    static XShmVTable& Instance();
    explicit XShmVTable(const std::vector<std::string>& candidates);

    Bool (*XShmAttach)(Display*, XShmSegmentInfo*) = nullptr;
    // Allocates only the image structure; the pixels lie in the shared memory segment, which the
    // caller provides.
    XImage* (*XShmCreateImage)(Display*, Visual*, unsigned int, int, char*, XShmSegmentInfo*, unsigned int,
                               unsigned int) = nullptr;
    Bool (*XShmDetach)(Display*, XShmSegmentInfo*) = nullptr;
    Bool (*XShmGetImage)(Display*, Drawable, XImage*, int, int, unsigned long) = nullptr;
    Bool (*XShmPutImage)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned int, unsigned int,
                         Bool) = nullptr;
};

class XTestVTable : public qvlatebinding::LateBinding
{
public:
    static XTestVTable& Instance();
    explicit XTestVTable(const std::vector<std::string>& candidates);

    // The last argument of the fake events is a delay in milliseconds, 0 for at once.
    int (*XTestFakeButtonEvent)(Display*, unsigned int, Bool, unsigned long) = nullptr;
    int (*XTestFakeKeyEvent)(Display*, unsigned int, Bool, unsigned long) = nullptr;
    int (*XTestFakeMotionEvent)(Display*, int, int, int, unsigned long) = nullptr;
    int (*XTestGrabControl)(Display*, Bool) = nullptr;
    Bool (*XTestQueryExtension)(Display*, int*, int*, int*, int*) = nullptr;
};

}  // namespace Private

// The libX11 table is complete.
bool IsXlibAvailable();

}  // namespace qvx11client
