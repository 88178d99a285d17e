#pragma once

#include <string>

#include "foundation/qvstd/CException.h"

namespace qvencrypt
{

// Any failure of an encryption: the settings' stored-value ciphers raise it
// with texts of their own, and every failure of this namespace is one (as
// CryptoException). Its program error code is always 5.
class EncryptionError : public qvstd::CException
{
public:
    static constexpr std::int32_t kErrorCode = 5;

    explicit EncryptionError(std::string message) : qvstd::CException(kErrorCode, std::move(message)) {}
};

}  // namespace qvencrypt
