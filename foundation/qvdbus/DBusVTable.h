/*
 * Binds libdbus-1 at run time through one macro list that is expanded twice: here into one
 * function pointer member per entry, and in the constructor into one lookup per entry. Both
 * expansions read the same list, so a pointer's name, its type and the symbol looked up for it
 * cannot drift apart. The constructor gives each lookup a stub of the same signature and combines
 * the results into a single validity flag. Code that talks to D-Bus fetches the shared table
 * through Instance, checks IsValid and then calls through the members.
 */
#pragma once

// The 59 functions of libdbus-1 the D-Bus client uses, taken by name from
// "libdbus-1.so.3" at run time. Every one is required: when the library or
// any function is missing the table is invalid and D-Bus stays off.
//
// Thread safety: the process-wide table is built once (concurrent first
// callers wait) and read-only afterwards.

#include <cstdarg>
#include <string>

#include "foundation/qvdbus/DBusTypes.h"
#include "foundation/qvlatebinding/LateBinding.h"

namespace qvdbus
{

// name, result, (parameters), in the order they are resolved.
#define QV_DBUS_FUNCTIONS(X)                                                                                          \
    X(dbus_error_init, void, (DBusError*))                                                                            \
    X(dbus_connection_set_watch_functions, dbus_bool_t,                                                               \
      (DBusConnection*, DBusAddWatchFunction, DBusRemoveWatchFunction, DBusWatchToggledFunction, void*,               \
       DBusFreeFunction))                                                                                             \
    X(dbus_watch_get_enabled, dbus_bool_t, (DBusWatch*))                                                              \
    X(dbus_connection_dispatch, DBusDispatchStatus, (DBusConnection*))                                                \
    X(dbus_watch_get_unix_fd, int, (DBusWatch*))                                                                      \
    X(dbus_watch_get_flags, unsigned int, (DBusWatch*))                                                               \
    X(dbus_watch_handle, dbus_bool_t, (DBusWatch*, unsigned int))                                                     \
    X(dbus_connection_read_write_dispatch, dbus_bool_t, (DBusConnection*, int))                                       \
    X(dbus_message_get_path, const char*, (DBusMessage*))                                                             \
    X(dbus_message_get_interface, const char*, (DBusMessage*))                                                        \
    X(dbus_message_get_member, const char*, (DBusMessage*))                                                           \
    X(dbus_message_get_sender, const char*, (DBusMessage*))                                                           \
    X(dbus_error_is_set, dbus_bool_t, (const DBusError*))                                                             \
    X(dbus_set_error, void, (DBusError*, const char*, const char*, ...))                                              \
    X(dbus_pending_call_steal_reply, DBusMessage*, (DBusPendingCall*))                                                \
    X(dbus_message_get_type, int, (DBusMessage*))                                                                     \
    X(dbus_message_iter_init, dbus_bool_t, (DBusMessage*, DBusMessageIter*))                                          \
    X(dbus_message_unref, void, (DBusMessage*))                                                                       \
    X(dbus_pending_call_unref, void, (DBusPendingCall*))                                                              \
    X(dbus_threads_init_default, dbus_bool_t, ())                                                                     \
    X(dbus_connection_close, void, (DBusConnection*))                                                                 \
    X(dbus_connection_unref, void, (DBusConnection*))                                                                 \
    X(dbus_error_free, void, (DBusError*))                                                                            \
    X(dbus_connection_open_private, DBusConnection*, (const char*, DBusError*))                                       \
    X(dbus_bus_register, dbus_bool_t, (DBusConnection*, DBusError*))                                                  \
    X(dbus_bus_get_unique_name, const char*, (DBusConnection*))                                                       \
    X(dbus_message_new_method_call, DBusMessage*, (const char*, const char*, const char*, const char*))               \
    X(dbus_message_new_method_return, DBusMessage*, (DBusMessage*))                                                   \
    X(dbus_message_iter_get_arg_type, int, (DBusMessageIter*))                                                        \
    X(dbus_message_iter_next, dbus_bool_t, (DBusMessageIter*))                                                        \
    X(dbus_message_iter_recurse, void, (DBusMessageIter*, DBusMessageIter*))                                          \
    X(dbus_message_iter_get_basic, void, (DBusMessageIter*, void*))                                                   \
    X(dbus_bus_add_match, void, (DBusConnection*, const char*, DBusError*))                                           \
    X(dbus_connection_add_filter, dbus_bool_t, (DBusConnection*, DBusHandleMessageFunction, void*, DBusFreeFunction)) \
    X(dbus_connection_remove_filter, void, (DBusConnection*, DBusHandleMessageFunction, void*))                       \
    X(dbus_message_iter_init_append, void, (DBusMessage*, DBusMessageIter*))                                          \
    X(dbus_message_iter_open_container, dbus_bool_t, (DBusMessageIter*, int, const char*, DBusMessageIter*))          \
    X(dbus_message_iter_close_container, dbus_bool_t, (DBusMessageIter*, DBusMessageIter*))                           \
    X(dbus_message_iter_append_basic, dbus_bool_t, (DBusMessageIter*, int, const void*))                              \
    X(dbus_connection_send_with_reply_and_block, DBusMessage*, (DBusConnection*, DBusMessage*, int, DBusError*))      \
    X(dbus_connection_send_with_reply, dbus_bool_t, (DBusConnection*, DBusMessage*, DBusPendingCall**, int))          \
    X(dbus_connection_send, dbus_bool_t, (DBusConnection*, DBusMessage*, dbus_uint32_t*))                             \
    X(dbus_malloc0, void*, (std::size_t))                                                                             \
    X(dbus_free, void, (void*))                                                                                       \
    X(dbus_pending_call_set_notify, dbus_bool_t,                                                                      \
      (DBusPendingCall*, DBusPendingCallNotifyFunction, void*, DBusFreeFunction))                                     \
    X(dbus_message_iter_get_signature, char*, (DBusMessageIter*))                                                     \
    X(dbus_message_is_signal, dbus_bool_t, (DBusMessage*, const char*, const char*))                                  \
    X(dbus_message_is_method_call, dbus_bool_t, (DBusMessage*, const char*, const char*))                             \
    X(dbus_bus_remove_match, void, (DBusConnection*, const char*, DBusError*))                                        \
    X(dbus_connection_register_object_path, dbus_bool_t,                                                              \
      (DBusConnection*, const char*, const DBusObjectPathVTable*, void*))                                             \
    X(dbus_connection_unregister_object_path, dbus_bool_t, (DBusConnection*, const char*))                            \
    X(dbus_connection_get_dispatch_status, DBusDispatchStatus, (DBusConnection*))                                     \
    X(dbus_pending_call_get_completed, dbus_bool_t, (DBusPendingCall*))                                               \
    X(dbus_pending_call_ref, DBusPendingCall*, (DBusPendingCall*))                                                    \
    X(dbus_message_iter_get_fixed_array, void, (DBusMessageIter*, void*, int*))                                       \
    X(dbus_connection_ref, DBusConnection*, (DBusConnection*))                                                        \
    X(dbus_pending_call_block, void, (DBusPendingCall*))                                                              \
    X(dbus_pending_call_cancel, void, (DBusPendingCall*))                                                             \
    X(dbus_set_error_from_message, dbus_bool_t, (DBusError*, DBusMessage*))

// Each member bears the name of the C function it points to, so a call reads like plain libdbus,
// as in dbus.dbus_watch_get_flags(watch). The aliases below bring the libdbus types into class
// scope because the list spells them without a namespace and a macro's names are looked up where
// it is expanded. They must therefore stay above the expansion, and a new entry that uses a
// further libdbus type needs its alias here first. Instance hands out a const reference, so users
// of the shared table can call through the pointers but not reassign them.
class DBusVTable : public qvlatebinding::LateBinding
{
public:
    using DBusError = libdbus::DBusError;
    using DBusMessageIter = libdbus::DBusMessageIter;
    using DBusConnection = libdbus::DBusConnection;
    using DBusMessage = libdbus::DBusMessage;
    using DBusPendingCall = libdbus::DBusPendingCall;
    using DBusWatch = libdbus::DBusWatch;
    using DBusDispatchStatus = libdbus::DBusDispatchStatus;
    using DBusAddWatchFunction = libdbus::DBusAddWatchFunction;
    using DBusRemoveWatchFunction = libdbus::DBusRemoveWatchFunction;
    using DBusWatchToggledFunction = libdbus::DBusWatchToggledFunction;
    using DBusFreeFunction = libdbus::DBusFreeFunction;
    using DBusPendingCallNotifyFunction = libdbus::DBusPendingCallNotifyFunction;
    using DBusHandleMessageFunction = libdbus::DBusHandleMessageFunction;
    using DBusObjectPathVTable = libdbus::DBusObjectPathVTable;
    using dbus_bool_t = libdbus::dbus_bool_t;
    using dbus_uint32_t = libdbus::dbus_uint32_t;

    // The name carries the library's major version, 3, which stands for one binary interface. The
    // signatures in the list are written for that interface, and a lookup by name cannot check
    // them, so another major version would need every entry compared again. The unversioned name
    // would be a poor choice, since many systems install it only with the development package. As
    // the constructor's default argument, this is also the name that Instance loads.
    static constexpr const char* kLibraryName = "libdbus-1.so.3";
    // Written by hand and not computed from the list, so adding or removing an entry means
    // changing this number too; the compiler does not notice a mismatch. It plays no part in
    // validity: the constructor combines the results of the single lookups and never compares a
    // count. With 58 functions found and one missing, the flag turns false at the missing one and
    // stays false, because each later result is combined with it by a logical and.
    static constexpr int kFunctionCount = 59;

    // `fileName` other than the real library only in tests.
    explicit DBusVTable(const std::string& fileName = kLibraryName);

    // The process-wide table, created on first use.
    static const DBusVTable& Instance();

// The parameter list travels with its own parentheses, which keeps its commas from splitting it
// into several macro arguments: (DBusWatch*, unsigned int) arrives as one argument and is pasted
// behind the pointer as it stands. For dbus_watch_handle this yields dbus_bool_t
// (*dbus_watch_handle)(DBusWatch*, unsigned int) = nullptr. The semicolon belongs to this macro
// because the list has no separators between its entries. An entry without parameters still needs
// its empty parentheses, as dbus_threads_init_default has.
#define QV_DBUS_DECLARE(name, result, parameters) result(*name) parameters = nullptr;
    // The null initializers run after the base class is constructed and before the constructor's
    // body, so the lookups have to stay in that body; pointers filled in any earlier would be set
    // back to null. The types declared here also select the stubs: the constructor takes decltype
    // of each member, and dbus_set_error, the one entry ending in an ellipsis, matches the
    // variadic form of StubOf. A type that differs from the real C function still compiles, but
    // calling through it is undefined behaviour, so copy new signatures exactly.
    QV_DBUS_FUNCTIONS(QV_DBUS_DECLARE)
#undef QV_DBUS_DECLARE
};

}  // namespace qvdbus
