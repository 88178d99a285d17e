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
using Bool = int;
using Status = int;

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

}  // namespace qvx11client
