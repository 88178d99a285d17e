#pragma once

// A plain dispatcher on a worker pool: no ordering between its handlers.
// The pool must outlive it.

#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "foundation/qvasyncwrapper/IIOServiceImpl.h"

namespace qvasyncwrapper
{

class AsioIOServiceRef : public IDispatcher
{
public:
    explicit AsioIOServiceRef(IIOServiceImpl& service) : m_service(&service) {}

    void Post(Handler&& handler) override;
    void Post(const Handler& handler) override;
    // Inline only on a worker of the pool; an exception of a handler run
    // inline is raised again when the calling handler returns.
    void Dispatch(Handler&& handler) override;
    void Dispatch(const Handler& handler) override;
    bool RunningInThisThread() const override;

private:
    IIOServiceImpl* m_service;
};

}  // namespace qvasyncwrapper
