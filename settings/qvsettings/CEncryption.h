#pragma once

// The built-in-key scheme of encrypted settings values: AES-128-CBC with a
// fixed key and IV, no padding (the plain bytes are zero-filled to a
// multiple of 16). Every installation that shares the key blob reads what
// another wrote.
//
// The key and IV are not built into the program: they are the first and the
// second 16 bytes of a key blob file that only root (or the process's own
// user) may own and that nobody else may read or write.
//
// Thread safety: an object is immutable; it may be used from any thread.

#include <cryptopp/secblock.h>

#include <optional>
#include <string>

#include "foundation/qvstd/ByteArray.h"

namespace qvsettings
{

class CEncryption
{
public:
    static constexpr std::size_t kKeySize = 16;
    static constexpr std::size_t kBlockSize = 16;
    // Key and IV: the first 32 bytes of the blob.
    static constexpr std::size_t kMinimumBlobSize = 32;

    CEncryption(const unsigned char* key, const unsigned char* iv);

    // The scheme from a key blob file, or none with the reason in `whyNot`.
    static std::optional<CEncryption> FromKeyFile(const std::string& path, std::string& whyNot);

    // Zero-fills to the next multiple of 16 and encrypts; empty stays empty.
    qvstd::ByteArray EnCryptByteArray(const qvstd::ByteArray& plain) const;
    // `cipher` must be a multiple of 16 bytes long; the zero fill stays.
    qvstd::ByteArray DeCryptByteArray(const qvstd::ByteArray& cipher) const;

private:
    CryptoPP::SecByteBlock m_key;
    CryptoPP::SecByteBlock m_iv;
};

}  // namespace qvsettings
