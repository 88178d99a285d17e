#include "foundation/qvasyncwrapper/DcheckOn.h"

#include <cstdio>
#include <cstdlib>

namespace qvasyncwrapper::detail
{

void DcheckOnFailed(const char* expression, const char* file, int line, const char* function)
{
    // No logger here: the logger has strands of its own, and a broken thread
    // rule must stop the debug build where it happened.
    std::fprintf(stderr, "%s:%d: %s: not running on %s\n", file, line, function, expression);
    std::abort();
}

}  // namespace qvasyncwrapper::detail
