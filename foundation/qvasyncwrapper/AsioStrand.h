#pragma once

// A strand on a worker pool. The pool and its io_context must outlive it.

#include <boost/asio/io_context_strand.hpp>

#include "foundation/qvasyncwrapper/IIOServiceImpl.h"
#include "foundation/qvasyncwrapper/IStrand.h"

namespace qvasyncwrapper
{

class AsioStrand : public IStrand
{
public:
    explicit AsioStrand(IIOServiceImpl& service);

    void Post(Handler&& handler) override;
    void Post(const Handler& handler) override;
    // Inline when the caller runs a handler of this strand, or is a worker of
    // the pool while the strand is idle; an exception of a handler run inline
    // reaches the caller.
    void Dispatch(Handler&& handler) override;
    void Dispatch(const Handler& handler) override;
    // Whether the caller is running a handler of this strand.
    bool RunningInThisThread() const override;

    boost::asio::io_context& GetIOContext() override;
    boost::asio::io_context::strand& GetAsioStrand() override;

private:
    IIOServiceImpl* m_service;
    boost::asio::io_context::strand m_strand;
};

}  // namespace qvasyncwrapper
