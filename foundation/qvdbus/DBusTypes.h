#pragma once

// The few libdbus-1 types and constants the client needs, declared here
// because the library is loaded at run time and its headers are not used.
// The two structures the caller allocates (the error record and the message
// iterator) follow libdbus's public, stable ABI; a test checks them against
// the real library.

#include <cstdint>

namespace qvdbus::libdbus
{

// Opaque objects of the library, only ever used through pointers.
struct DBusConnection;
struct DBusMessage;
struct DBusPendingCall;
struct DBusWatch;

using dbus_bool_t = std::uint32_t;
using dbus_uint32_t = std::uint32_t;

struct DBusError
{
    const char* name;
    const char* message;
    // The library's private bits.
    unsigned int dummy1 : 1;
    unsigned int dummy2 : 1;
    unsigned int dummy3 : 1;
    unsigned int dummy4 : 1;
    unsigned int dummy5 : 1;
    void* padding1;
};

struct DBusMessageIter
{
    void* dummy1;
    void* dummy2;
    dbus_uint32_t dummy3;
    int dummy4;
    int dummy5;
    int dummy6;
    int dummy7;
    int dummy8;
    int dummy9;
    int dummy10;
    int dummy11;
    int pad1;
    void* pad2;
    void* pad3;
};

static_assert(sizeof(DBusError) == 4 * sizeof(void*), "DBusError: two texts, the bits, one padding pointer");
static_assert(sizeof(DBusMessageIter) == 72 && alignof(DBusMessageIter) == alignof(void*),
              "DBusMessageIter: the library's public layout on LP64");

enum DBusDispatchStatus : int
{
    DBUS_DISPATCH_DATA_REMAINS = 0,
    DBUS_DISPATCH_COMPLETE = 1,
    DBUS_DISPATCH_NEED_MEMORY = 2,
};

enum DBusHandlerResult : int
{
    DBUS_HANDLER_RESULT_HANDLED = 0,
    DBUS_HANDLER_RESULT_NOT_YET_HANDLED = 1,
    DBUS_HANDLER_RESULT_NEED_MEMORY = 2,
};

enum DBusWatchFlags : unsigned int
{
    DBUS_WATCH_READABLE = 1,
    DBUS_WATCH_WRITABLE = 2,
    DBUS_WATCH_ERROR = 4,
    DBUS_WATCH_HANGUP = 8,
};

inline constexpr int DBUS_MESSAGE_TYPE_METHOD_CALL = 1;
inline constexpr int DBUS_MESSAGE_TYPE_METHOD_RETURN = 2;
inline constexpr int DBUS_MESSAGE_TYPE_ERROR = 3;
inline constexpr int DBUS_MESSAGE_TYPE_SIGNAL = 4;

inline constexpr int DBUS_TIMEOUT_USE_DEFAULT = -1;

using DBusFreeFunction = void (*)(void* memory);
using DBusAddWatchFunction = dbus_bool_t (*)(DBusWatch* watch, void* data);
using DBusRemoveWatchFunction = void (*)(DBusWatch* watch, void* data);
using DBusWatchToggledFunction = void (*)(DBusWatch* watch, void* data);
using DBusPendingCallNotifyFunction = void (*)(DBusPendingCall* pending, void* userData);
using DBusHandleMessageFunction = DBusHandlerResult (*)(DBusConnection* connection, DBusMessage* message,
                                                        void* userData);
using DBusObjectPathUnregisterFunction = void (*)(DBusConnection* connection, void* userData);
using DBusObjectPathMessageFunction = DBusHandlerResult (*)(DBusConnection* connection, DBusMessage* message,
                                                            void* userData);

struct DBusObjectPathVTable
{
    DBusObjectPathUnregisterFunction unregister_function;
    DBusObjectPathMessageFunction message_function;
    void (*dbus_internal_pad1)(void*);
    void (*dbus_internal_pad2)(void*);
    void (*dbus_internal_pad3)(void*);
    void (*dbus_internal_pad4)(void*);
};

}  // namespace qvdbus::libdbus
