#pragma once

// Completion-handler adapter: runs a (error_code, byte count) handler through
// a dispatcher, in practice a strand, inline when the completion already runs
// there. The handler must be copyable.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/system/error_code.hpp>

#include "foundation/qvasyncwrapper/IDispatcher.h"

namespace qvasyncwrapper::detail
{

template <class Handler>
class DispatchWrapper
{
public:
    DispatchWrapper(std::shared_ptr<IDispatcher> dispatcher, Handler handler)
        : m_dispatcher(std::move(dispatcher)), m_handler(std::move(handler))
    {
    }

    void operator()(const boost::system::error_code& error, std::size_t bytesTransferred)
    {
        m_dispatcher->Dispatch(IDispatcher::Handler(
            [handler = std::move(m_handler), error, bytesTransferred]() mutable { handler(error, bytesTransferred); }));
    }

private:
    std::shared_ptr<IDispatcher> m_dispatcher;
    Handler m_handler;
};

template <class Handler>
DispatchWrapper<std::decay_t<Handler>> MakeDispatchWrapper(std::shared_ptr<IDispatcher> dispatcher, Handler&& handler)
{
    return DispatchWrapper<std::decay_t<Handler>>(std::move(dispatcher), std::forward<Handler>(handler));
}

}  // namespace qvasyncwrapper::detail
