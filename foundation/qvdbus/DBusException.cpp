/*
 * Builds the exception texts and takes over libdbus error records. A constructor given a record
 * first copies its name and message through the Take helpers, delegates to a constructor that
 * works on plain strings, and only then frees the record. A null record gives empty texts.
 */
#include "foundation/qvdbus/DBusException.h"

#include "foundation/qvdbus/DBusVTable.h"

namespace qvdbus
{

namespace
{

std::string FieldText(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

std::string TakeName(libdbus::DBusError* record)
{
    return record != nullptr ? FieldText(record->name) : std::string();
}

std::string TakeMessage(libdbus::DBusError* record)
{
    return record != nullptr ? FieldText(record->message) : std::string();
}

void Release(libdbus::DBusError* record)
{
    const DBusVTable& dbus = DBusVTable::Instance();
    if (record != nullptr && dbus.IsValid())
    {
        dbus.dbus_error_free(record);
    }
}

}  // namespace

// The body runs after the delegated constructor has copied both texts, so freeing the record
// cannot leave the exception with dangling pointers.
DBusError::DBusError(libdbus::DBusError* record) : DBusError(TakeName(record), TakeMessage(record))
{
    Release(record);
}

DBusError::DBusError(const std::string& name, const std::string& message) : DBusError(name, message, {}) {}

// Name "a.B" and message "no" with an empty suffix read: DBus: 'a.B' (no).
DBusError::DBusError(const std::string& name, const std::string& message, const std::string& suffix)
    : DBusException("DBus: '" + name + "' (" + message + ")" + suffix), m_name(name), m_messageText(message)
{
}

MethodCallError::MethodCallError(const std::string& member, const std::string& path, libdbus::DBusError* record)
    : MethodCallError(member, path, TakeName(record), TakeMessage(record))
{
    Release(record);
}

MethodCallError::MethodCallError(const std::string& member, const std::string& path, const std::string& name,
                                 const std::string& message)
    : DBusError(name, message, " when calling '" + member + "' on '" + path + "'"), m_member(member), m_path(path)
{
}

// A zero code adds nothing, since a zero byte would cut off the text what() returns.
BadVariantCastException::BadVariantCastException(char typeCode, const std::string& requestedType)
    : DBusException(std::string("DBus: Error in casting variant") + " from " +
                    (typeCode != '\0' ? std::string(1, typeCode) : std::string()) + " to " + requestedType)
{
}

}  // namespace qvdbus
