#include "ossession/qvossession/SessionSourceOptions.h"

#include <mutex>

namespace qvossession
{

namespace
{
std::mutex g_optionsMutex;
SessionSourceOptions& Options()
{
    static SessionSourceOptions options;
    return options;
}
}  // namespace

SessionSourceOptions GetSessionSourceOptions()
{
    std::lock_guard<std::mutex> lock(g_optionsMutex);
    return Options();
}

void SetSessionSourceOptions(SessionSourceOptions options)
{
    std::lock_guard<std::mutex> lock(g_optionsMutex);
    Options() = std::move(options);
}

}  // namespace qvossession
