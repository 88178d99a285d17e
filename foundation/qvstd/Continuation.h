#pragma once

// Something a caller wants kept alive until an answer has arrived: whoever
// holds the answer callback holds a shared reference to it.

namespace qvstd
{

class Continuation
{
public:
    virtual ~Continuation() = default;
};

}  // namespace qvstd
