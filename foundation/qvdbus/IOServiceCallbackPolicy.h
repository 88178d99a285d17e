#pragma once

// Moves answers of asynchronous calls off the watch thread onto a worker
// pool, so a slow answer callback never holds up the bus. An answer that
// arrives after the pool is gone is dropped.
//
// Thread safety: CreateAnswerCallback from any thread; the destructor stops
// and joins the pool (not from one of its workers).

#include <memory>

#include "foundation/qvasyncwrapper/IIOServiceImpl.h"
#include "foundation/qvdbus/IAsyncCallbackPolicy.h"

namespace qvdbus
{

class IOServiceCallbackPolicy : public IAsyncCallbackPolicy
{
public:
    explicit IOServiceCallbackPolicy(std::shared_ptr<qvasyncwrapper::IIOServiceImpl> pool);
    ~IOServiceCallbackPolicy() override;
    IOServiceCallbackPolicy(const IOServiceCallbackPolicy&) = delete;
    IOServiceCallbackPolicy& operator=(const IOServiceCallbackPolicy&) = delete;

    AnswerCallback CreateAnswerCallback(AnswerCallback&& callback) override;

private:
    std::shared_ptr<qvasyncwrapper::IIOServiceImpl> m_pool;
};

}  // namespace qvdbus
