/*
 * Supplies the product short name as a compile-time constant, from which ProductNames.cpp builds
 * the service display name.
 */
#pragma once

#include "foundation/qvapplog/IProductInformation.h"

namespace qvapplog
{

// "Quorvantis"
class ProductInformation : public IProductInformation
{
public:
    static constexpr const wchar_t* kProductShortName = L"Quorvantis";

    std::wstring GetProductShortName() override { return kProductShortName; }
};

}  // namespace qvapplog
