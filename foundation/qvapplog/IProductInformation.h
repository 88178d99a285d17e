/*
 * An abstract source of the product's short name, as wide text.
 */
#pragma once

#include <string>

namespace qvapplog
{

class IProductInformation
{
public:
    virtual ~IProductInformation() = default;

    virtual std::wstring GetProductShortName() = 0;
};

}  // namespace qvapplog
