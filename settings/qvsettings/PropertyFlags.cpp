/*
 * Turns a recorded change source back into its enum name; an integer outside the enum, such as 2,
 * gives an empty string.
 */
#include "settings/qvsettings/PropertyFlags.h"

namespace qvsettings
{

std::string PropertyChangedByToString(int changedBy)
{
    switch (changedBy)
    {
        case static_cast<int>(PropertyChangedBy::User):
            return "PropertyChangedBy::User";
        case static_cast<int>(PropertyChangedBy::Logic):
            return "PropertyChangedBy::Logic";
        default:
            return {};
    }
}

}  // namespace qvsettings
