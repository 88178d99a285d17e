#include "foundation/qvasyncwrapper/AsioStrand.h"

#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace qvasyncwrapper
{

AsioStrand::AsioStrand(IIOServiceImpl& service) : m_service(&service), m_strand(*service.GetIOContext()) {}

void AsioStrand::Post(Handler&& handler)
{
    if (handler)
    {
        boost::asio::post(m_strand, std::move(handler));
    }
    m_service->OnWorkPosted();
}

void AsioStrand::Post(const Handler& handler)
{
    Post(Handler(handler));
}

void AsioStrand::Dispatch(Handler&& handler)
{
    if (handler)
    {
        boost::asio::dispatch(m_strand, std::move(handler));
    }
    m_service->OnWorkPosted();
}

void AsioStrand::Dispatch(const Handler& handler)
{
    Dispatch(Handler(handler));
}

bool AsioStrand::RunningInThisThread() const
{
    return m_strand.running_in_this_thread();
}

boost::asio::io_context& AsioStrand::GetIOContext()
{
    return m_strand.context();
}

boost::asio::io_context::strand& AsioStrand::GetAsioStrand()
{
    return m_strand;
}

}  // namespace qvasyncwrapper
