/*
 * Wide messages become UTF-8 at construction, so what() only returns stored text; a null pointer
 * gives an empty message.
 */
#include "foundation/qvstd/CException.h"

#include "foundation/qvstd/StringConversion.h"

namespace qvstd
{

CException::CException(const std::wstring& message) : m_message(WideToUtf8Checked(message, false)) {}

CException::CException(const wchar_t* message)
    : m_message(message != nullptr ? WideToUtf8Checked(std::wstring_view(message), false) : std::string())
{
}

}  // namespace qvstd
