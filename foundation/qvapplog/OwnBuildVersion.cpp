/*
 * Builds the version anew on each call, asking qvedition for the edition name every time.
 */
#include "foundation/qvapplog/OwnBuildVersion.h"

#include "foundation/qvedition/Edition.h"

namespace qvapplog
{

qvversion::BuildVersion GetOwnBuildVersion()
{
    return qvversion::BuildVersion(1, 0, 9001, L"", "f6a9af27345", qvedition::GetEditionShortName());
}

}  // namespace qvapplog
