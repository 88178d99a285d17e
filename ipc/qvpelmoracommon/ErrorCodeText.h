#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoracommon
{

// The short form of an error code in log lines: "<category>:<value>".
inline std::wstring ErrorCodeText(const boost::system::error_code& error)
{
    return qvstd::Utf8ToWide(std::string(error.category().name()) + ":" + std::to_string(error.value()));
}

}  // namespace qvpelmoracommon
