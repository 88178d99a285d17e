#include "foundation/qvdbus/DBusVTable.h"

namespace qvdbus
{

namespace
{

// The harmless stand-in for a missing function: 0, null, false or nothing.
template <class Function>
struct StubOf;

template <class Result, class... Parameters>
struct StubOf<Result (*)(Parameters...)>
{
    static Result Call(Parameters...) { return Result(); }
};

template <class Result, class... Parameters>
struct StubOf<Result (*)(Parameters..., ...)>
{
    static Result Call(Parameters..., ...) { return Result(); }
};

}  // namespace

DBusVTable::DBusVTable(const std::string& fileName) : LateBinding(fileName)
{
    bool all = true;
#define QV_DBUS_RESOLVE(name, result, parameters) all = Resolve(name, #name, &StubOf<decltype(name)>::Call) && all;
    QV_DBUS_FUNCTIONS(QV_DBUS_RESOLVE)
#undef QV_DBUS_RESOLVE
    SetValid(all && HasLibrary());
}

const DBusVTable& DBusVTable::Instance()
{
    // Never unloaded: a watch thread left behind at exit may still be inside
    // the library, and libdbus keeps global state it never frees.
    static const DBusVTable* const table = new DBusVTable();
    return *table;
}

}  // namespace qvdbus
