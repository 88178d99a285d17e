/*
 * Declares an error category with two failure codes, meant to be used through one shared instance.
 */
#pragma once

// The "AsyncMessaging" error category.

#include <boost/system/error_code.hpp>
#include <string>

namespace qvsecurenetwork
{

class AsyncMessagingErrorCategory : public boost::system::error_category
{
public:
    // Both values are non-zero, so an error_code holding either one tests as failed.
    enum Code : int
    {
        WrongData = 1,
        InvalidParameters = 2,
    };

    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// The process-wide instance.
const AsyncMessagingErrorCategory& GetAsyncMessagingErrorCategory() noexcept;

}  // namespace qvsecurenetwork
