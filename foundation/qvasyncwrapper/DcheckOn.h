#pragma once

// QV_DCHECK_ON(strand): in debug builds, stops the process with the place of
// the call when the caller is not running a handler of the strand (or
// dispatcher). Components that live on one strand put it at the top of every
// function that touches their state; release builds compile it to nothing.
//
//   QV_DCHECK_ON(*m_strand);

#include "foundation/qvasyncwrapper/IDispatcher.h"

namespace qvasyncwrapper::detail
{

[[noreturn]] void DcheckOnFailed(const char* expression, const char* file, int line, const char* function);

}  // namespace qvasyncwrapper::detail

#ifdef NDEBUG
#define QV_DCHECK_ON(strand) ((void)0)
#else
#define QV_DCHECK_ON(strand)                                                                 \
    do                                                                                       \
    {                                                                                        \
        const ::qvasyncwrapper::IDispatcher& qvDcheckDispatcher_ = (strand);                 \
        if (!qvDcheckDispatcher_.RunningInThisThread())                                      \
        {                                                                                    \
            ::qvasyncwrapper::detail::DcheckOnFailed(#strand, __FILE__, __LINE__, __func__); \
        }                                                                                    \
    } while (0)
#endif
