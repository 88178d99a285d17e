#include "ossession/qvossession/SysSessionInfoManager.h"

namespace qvossession
{

void SysSessionInfoManager::StartLogind() {}

std::shared_ptr<SysSessionInfoProvider> SysSessionInfoManager::MakeLogindProvider()
{
    return nullptr;
}

}  // namespace qvossession
