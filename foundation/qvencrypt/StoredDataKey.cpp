/*
 * Writes and checks the packed key format. Pack puts an 8-byte header before the key data,
 * ReadHeader validates a header against the real array size, and GetKeyType reads the type alone,
 * so that a caller can choose which key to build.
 */
#include "foundation/qvencrypt/StoredDataKey.h"

#include <cstring>

#include "foundation/qvencrypt/CryptoException.h"

namespace qvencrypt
{

std::int32_t StoredDataKey::GetKeyType(const qvstd::ByteArray& packed)
{
    // Only the minimum size is checked here; the length fields are left to ReadHeader.
    if (packed.Size() < kHeaderLength)
    {
        throw CryptoException("StoredDataKey::GetKeyType: invalid key (no header)", CryptoException::kInvalidKey);
    }
    return ReadUInt16LE(packed.Data() + 6);
}

StoredDataKey::Header StoredDataKey::ReadHeader(const qvstd::ByteArray& packed, std::int32_t expectedType)
{
    if (packed.Size() < kHeaderLength)
    {
        throw CryptoException("StoredDataKey::GetKeyType: invalid key (no header)", CryptoException::kInvalidKey);
    }
    const std::uint8_t* bytes = packed.Data();
    Header header;
    header.headerLength = ReadUInt16LE(bytes);
    header.dataLength = ReadUInt16LE(bytes + 2);
    header.flags = ReadUInt16LE(bytes + 4);
    header.keyType = ReadUInt16LE(bytes + 6);
    // A header shorter than its own fields would let the key data overlap
    // them.
    const std::uint64_t total = std::uint64_t{header.headerLength} + header.dataLength;
    // With header length 8 and data length 32, only a 40-byte array passes; truncated data and
    // trailing bytes are both refused.
    if (header.headerLength < kHeaderLength || total != packed.Size())
    {
        throw CryptoException("StoredDataKey::GetKeyType: invalid key (header missmatch)",
                              CryptoException::kInvalidKey);
    }
    if (header.keyType != expectedType)
    {
        throw CryptoException("StoredDataKey::GetKeyType: invalid keytype", CryptoException::kInvalidKey);
    }
    return header;
}

qvstd::ByteArray StoredDataKey::Pack(std::int32_t keyType, bool isPrivate, bool isWrapping, const std::uint8_t* data,
                                     std::size_t length)
{
    // The length field has 16 bits, so 65535 is the largest value that survives the cast below.
    if (length >= 65536)
    {
        throw CryptoException("Key too large", CryptoException::kKeyTooLarge);
    }
    // For example, a private, non-wrapping key of type 2 with 32 data bytes gives 40 bytes that
    // start 08 00 20 00 02 00 02 00.
    qvstd::ByteArray packed(kHeaderLength + length, qvstd::ByteArray::Uninitialized);
    std::uint8_t* bytes = packed.Data();
    WriteUInt16LE(bytes, kHeaderLength);
    WriteUInt16LE(bytes + 2, static_cast<std::uint16_t>(length));
    WriteUInt16LE(bytes + 4,
                  static_cast<std::uint16_t>((isPrivate ? kFlagPrivate : 0) | (isWrapping ? kFlagWrapping : 0)));
    WriteUInt16LE(bytes + 6, static_cast<std::uint16_t>(keyType));
    // Lets a caller with no data pass a null pointer, which memcpy must not be given.
    if (length > 0)
    {
        std::memcpy(bytes + kHeaderLength, data, length);
    }
    return packed;
}

}  // namespace qvencrypt
