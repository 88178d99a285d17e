#pragma once

// The few Xlib and Xau types this client passes through, declared here from
// the X protocol's published layout: the X headers are not needed to build
// the service, and the libraries are loaded only at run time.

#include <cstdint>

namespace qvx11client
{

struct Display;  // opaque: reached only through the library's functions

using XID = unsigned long;
using Atom = unsigned long;
using Window = XID;
using Drawable = XID;
using Pixmap = XID;
using Colormap = XID;
using Time = unsigned long;
using KeySym = XID;
using KeyCode = unsigned char;
using Bool = int;
using Status = int;

// Structures this client only passes by address, never looks into.
struct Visual;
struct Screen;
struct XColor;
struct XGCValues;
struct XSetWindowAttributes;
struct XWindowAttributes;
struct XVisualInfo;
struct XImage;
struct XRectangle;
struct XPrivGC;
using GC = XPrivGC*;
union XEvent;
struct XReply;  // the wire reply _XReply fills

// Extension types, by the same rule.
using XserverRegion = XID;
using Damage = XID;
using XEventClass = unsigned long;
using RRCrtc = XID;
using RROutput = XID;
using RRMode = XID;
using Rotation = unsigned short;
using SizeID = unsigned short;
struct XFixesCursorImage;
struct XDeviceInfo;
struct XkbDescRec;
struct XkbStateRec;
struct XRRScreenConfiguration;
struct XRRScreenSize;
struct XRRScreenResources;
struct XRRCrtcInfo;
struct XRROutputInfo;
struct XRRCrtcGamma;
struct XShmSegmentInfo;

inline constexpr Atom kAnyPropertyType = 0;
inline constexpr int kSuccess = 0;

// Xlib's XErrorEvent.
struct XErrorEvent
{
    int type;
    Display* display;
    XID resourceid;
    unsigned long serial;
    unsigned char error_code;
    unsigned char request_code;
    unsigned char minor_code;
};

// libXau's Xauth: one entry of an XAuthority file.
struct Xauth
{
    unsigned short family;
    unsigned short address_length;
    char* address;
    unsigned short number_length;
    char* number;
    unsigned short name_length;
    char* name;
    unsigned short data_length;
    char* data;
};

using XErrorHandler = int (*)(Display*, XErrorEvent*);
using XIOErrorHandler = int (*)(Display*);
using XIOErrorExitHandler = void (*)(Display*, void*);
using XAfterFunction = int (*)(Display*);

}  // namespace qvx11client
