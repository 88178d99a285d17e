#pragma once

// The run-time tables over libX11 and libXau. Each is built once, on first
// use, and stays for the life of the process, complete or not.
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

// The files tried for libX11, in order. Takes effect only before the table
// is first built (tests point it at a missing file).
void SetXlibFileCandidates(std::vector<std::string> candidates);

namespace Private
{

class XCoreVTable : public qvlatebinding::LateBinding
{
public:
    static XCoreVTable& Instance();
    explicit XCoreVTable(const std::vector<std::string>& candidates);

    // The functions this client calls, with their library signatures.
    Status (*XInitThreads)() = nullptr;
    Display* (*XOpenDisplay)(const char*) = nullptr;
    int (*XCloseDisplay)(Display*) = nullptr;
    XErrorHandler (*XSetErrorHandler)(XErrorHandler) = nullptr;
    XIOErrorHandler (*XSetIOErrorHandler)(XIOErrorHandler) = nullptr;
    void (*XSetAuthorization)(char*, int, char*, int) = nullptr;
    Atom (*XInternAtom)(Display*, const char*, Bool) = nullptr;
    Window (*XRootWindow)(Display*, int) = nullptr;
    int (*XGetWindowProperty)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*,
                              unsigned long*, unsigned char**) = nullptr;
    int (*XChangeProperty)(Display*, Window, Atom, Atom, int, int, const unsigned char*, int) = nullptr;
    int (*XDeleteProperty)(Display*, Window, Atom) = nullptr;
    int (*XFree)(void*) = nullptr;
    int (*XGetErrorText)(Display*, int, char*, int) = nullptr;
    int (*XSync)(Display*, Bool) = nullptr;
    int (*XFlush)(Display*) = nullptr;

    // Newer libX11 only: lets a lost connection return instead of exit().
    // Not part of the table's completeness.
    void (*XSetIOErrorExitHandler)(Display*, XIOErrorExitHandler, void*) = nullptr;
};

class XAuthVTable : public qvlatebinding::LateBinding
{
public:
    static XAuthVTable& Instance();
    XAuthVTable();

    void (*XauDisposeAuth)(Xauth*) = nullptr;
    Xauth* (*XauReadAuth)(std::FILE*) = nullptr;
    int (*XauWriteAuth)(std::FILE*, Xauth*) = nullptr;
};

}  // namespace Private

// The libX11 table is complete.
bool IsXlibAvailable();

}  // namespace qvx11client
