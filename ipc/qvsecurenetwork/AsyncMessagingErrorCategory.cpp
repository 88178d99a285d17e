/*
 * Names the category, words its codes and hands out the single static instance that error codes
 * refer to.
 */
#include "ipc/qvsecurenetwork/AsyncMessagingErrorCategory.h"

namespace qvsecurenetwork
{

const char* AsyncMessagingErrorCategory::name() const noexcept
{
    return "AsyncMessaging";
}

std::string AsyncMessagingErrorCategory::message(int value) const
{
    switch (value)
    {
        case WrongData:
            return "WrongData";
        case InvalidParameters:
            return "Invalid parameters";
        // Value 0 lands here too, as it has no enumerator; the text leaves the number out.
        default:
            return "unknown error";
    }
}

const AsyncMessagingErrorCategory& GetAsyncMessagingErrorCategory() noexcept
{
    static const AsyncMessagingErrorCategory category;
    return category;
}

}  // namespace qvsecurenetwork
