#pragma once

// A dispatcher whose handlers never run concurrently and run in the order in
// which they were posted. Every component with state of its own holds one.

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

#include "foundation/qvasyncwrapper/IDispatcher.h"

namespace qvasyncwrapper
{

class IStrand : public IDispatcher
{
public:
    virtual boost::asio::io_context& GetIOContext() = 0;
    // For callers that wrap Boost completion handlers in the strand themselves.
    virtual boost::asio::io_context::strand& GetAsioStrand() = 0;
};

}  // namespace qvasyncwrapper
