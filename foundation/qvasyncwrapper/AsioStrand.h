#pragma once

// A strand on a worker pool. The pool and its io_context must outlive it.
//
// Each strand keeps a queue of its own and holds a worker only while it runs
// its handlers: a handler that waits holds back its own strand and no other.
// (Boost's io_context::strand maps every strand onto one of a fixed set of
// shared implementations, so unrelated strands could wait for each other.)
// Handlers still queued when the io_context is destroyed go with it.

#include <memory>

#include <boost/asio/io_context.hpp>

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

    // The queue and the turn that runs it; shared with the pool's work.
    struct Queue;

private:
    IIOServiceImpl* m_service;
    boost::asio::io_context& m_context;
    const std::shared_ptr<Queue> m_queue;
};

}  // namespace qvasyncwrapper
