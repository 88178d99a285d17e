#pragma once

// Decides where answers of asynchronous calls run: wraps each answer
// callback when the call is made.

#include "foundation/qvdbus/IConnection.h"

namespace qvdbus
{

class IAsyncCallbackPolicy
{
public:
    virtual ~IAsyncCallbackPolicy() = default;
    virtual AnswerCallback CreateAnswerCallback(AnswerCallback&& callback) = 0;
};

}  // namespace qvdbus
