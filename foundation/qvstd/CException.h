#pragma once

// The program's exception type: a UTF-8 message and a signed 32-bit code
// (0 unless given). Thrown for malformed data and misuse.

#include <cstdint>
#include <exception>
#include <string>

namespace qvstd
{

class CException : public std::exception
{
public:
    explicit CException(std::string message) : m_message(std::move(message)) {}
    explicit CException(const char* message) : m_message(message != nullptr ? message : "") {}
    // A message that does not convert to UTF-8 becomes empty.
    explicit CException(const std::wstring& message);
    explicit CException(const wchar_t* message);
    explicit CException(std::int32_t errorCode) : m_errorCode(errorCode) {}
    CException(std::int32_t errorCode, std::string message) : m_message(std::move(message)), m_errorCode(errorCode) {}

    CException(const CException&) = default;
    CException& operator=(const CException&) = default;
    ~CException() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }

    const std::string& GetMessage() const noexcept { return m_message; }
    std::int32_t GetErrorCode() const noexcept { return m_errorCode; }

private:
    std::string m_message;
    std::int32_t m_errorCode = 0;
};

// Kept for catch clauses that name it; nothing in the program throws it.
class CSerializationException : public CException
{
public:
    using CException::CException;
};

}  // namespace qvstd
