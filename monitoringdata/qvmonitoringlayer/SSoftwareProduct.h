#pragma once

// One installed package as the inventory collects it. Texts are UTF-8. A
// value; not synchronised.

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvmonitoringlayer
{

struct SSoftwareProduct
{
    std::string Name;
    std::string Vendor;
    std::string Version;
    std::optional<boost::posix_time::ptime> Date;
    boost::uuids::uuid Id{};
    std::uint32_t UpdateType = 0;

    // Id, Name, UpdateType, Vendor and Version; Date is not compared.
    friend bool operator==(const SSoftwareProduct& a, const SSoftwareProduct& b);
};

using SSoftwareProducts = std::vector<SSoftwareProduct>;

// Same length and each product matched by an equal one in the other list,
// with multiplicity; the order does not matter.
bool IsSameSoftwareList(const SSoftwareProducts& a, const SSoftwareProducts& b);

// "ID: {uuid}, Name: ..., Vendor: ..., Version: ..., [Date: ..., ]Update: n".
std::wstring ToString(const SSoftwareProduct& product);

}  // namespace qvmonitoringlayer
