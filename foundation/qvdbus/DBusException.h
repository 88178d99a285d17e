/*
 * Defines the exceptions, all rooted in DBusException, which stores the finished text that what()
 * returns. DBusError also keeps the error name and message apart, so a handler can decide by name
 * without parsing the text, and MethodCallError adds the member and path of the call. As
 * MethodCallError derives from DBusError, its handler must come first.
 */
#pragma once

// The exceptions of the D-Bus client.

#include <stdexcept>
#include <string>

#include "foundation/qvdbus/DBusTypes.h"

namespace qvdbus
{

class DBusException : public std::exception
{
public:
    explicit DBusException(std::string message) : m_message(std::move(message)) {}
    // The pointer is valid only as long as the exception object lives.
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Built from a libdbus error record, which it then releases (leaving it
// unset for the next call).
class DBusError : public DBusException
{
public:
    explicit DBusError(libdbus::DBusError* record);
    DBusError(const std::string& name, const std::string& message);
    const std::string& GetName() const { return m_name; }
    const std::string& GetMessage() const { return m_messageText; }

protected:
    // Lets a derived class extend the what() text while GetMessage() still returns the bare
    // message.
    DBusError(const std::string& name, const std::string& message, const std::string& suffix);

private:
    std::string m_name;
    std::string m_messageText;
};

class MethodCallError : public DBusError
{
public:
    MethodCallError(const std::string& member, const std::string& path, libdbus::DBusError* record);
    MethodCallError(const std::string& member, const std::string& path, const std::string& name,
                    const std::string& message);
    const std::string& GetMember() const { return m_member; }
    const std::string& GetPath() const { return m_path; }

private:
    std::string m_member;
    std::string m_path;
};

class SystemDBusBadConnection : public DBusException
{
public:
    using DBusException::DBusException;
};

class BadVariantCastException : public DBusException
{
public:
    BadVariantCastException(char typeCode, const std::string& requestedType);
};

}  // namespace qvdbus
