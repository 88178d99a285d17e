#pragma once

// A dispatcher whose handlers never run concurrently and run in the order in
// which they were posted. Every component with state of its own holds one.

#include <boost/asio/io_context.hpp>

#include "foundation/qvasyncwrapper/IDispatcher.h"

namespace qvasyncwrapper
{

class IStrand : public IDispatcher
{
public:
    virtual boost::asio::io_context& GetIOContext() = 0;
};

}  // namespace qvasyncwrapper
