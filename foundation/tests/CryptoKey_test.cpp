/*
 * Exercises packed AES, RSA and MAC keys and the RSA cipher against stored vectors and a peer that
 * is asked to read what this side produces. Good vectors must unpack and pack back to the same
 * bytes. Bad inputs are mostly made by copying a good vector and patching its length fields, so
 * that an input gets past the earlier checks and reaches the one under test. A refusal is judged
 * by the start of its message together with its numeric code. The RSA tests build keys through one
 * helper and hand them to the ciphers as shared pointers.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/qvencrypt/CipherRSA.h"
#include "foundation/qvencrypt/CryptoKeyAES.h"
#include "foundation/qvencrypt/CryptoKeyMAC.h"
#include "foundation/qvencrypt/CryptoKeyRSA.h"
#include "foundation/qvencrypt/RandomBytes.h"
#include "foundation/qvencrypt/RandomSource.h"
#include "foundation/qvencrypt/StoredDataKey.h"
#include "foundation/qvencrypt/StoredDataKeyFactory.h"
#include "foundation/tests/CryptoTestSupport.h"

namespace
{

using qvcryptotest::AskPeer;
using qvcryptotest::CryptoFailure;
using qvcryptotest::Ok;
using qvcryptotest::Vector;
using qvencrypt::CryptoException;
using qvstd::ByteArray;

// Builds a new array from pointer and size, because callers overwrite the result through Data()
// while the source is still used for further cases. The result must therefore not share storage
// with its argument.
ByteArray Copy(const ByteArray& bytes)
{
    return ByteArray(bytes.Data(), bytes.size());
}

// Writes the low byte first, the order used by the length fields of the packed format: 36 becomes
// 24 00. There is no bounds check, so offset + 1 must lie inside the array.
void PutUInt16(ByteArray& bytes, std::size_t offset, std::uint16_t value)
{
    bytes.Data()[offset] = static_cast<std::uint8_t>(value & 0xff);
    bytes.Data()[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The random source lives only until the function returns, so it serves the import alone and the
// key must not depend on it afterwards.
std::shared_ptr<qvencrypt::CryptoKeyRSA> RsaKey(const ByteArray& packed)
{
    qvencrypt::RandomSource random;
    return std::make_shared<qvencrypt::CryptoKeyRSA>(packed, random);
}

TEST(CryptoKeyAES, PackedKeyOfThePeer)
{
    const ByteArray& packed = Vector("aes256-packed");
    // 40 is the 8-byte header plus 32 key bytes.
    ASSERT_EQ(packed.Size(), 40u);
    qvencrypt::CryptoKeyAES key(packed);
    EXPECT_EQ(key.GetKeyType(), 2);
    EXPECT_EQ(key.GetKeySize(), 32u);
    EXPECT_TRUE(key.IsPrivate());
    EXPECT_TRUE(key.IsSymmetric());
    EXPECT_FALSE(key.IsWrappingKey());
    EXPECT_EQ(key.PackKey(), packed);
    // A symmetric key has no public half, and asking for one gives an empty array instead of the
    // secret or an exception.
    EXPECT_TRUE(key.PackPublicKey().IsEmpty());
    EXPECT_EQ(ByteArray(key.GetKeyBytes().data(), key.GetKeyBytes().size()), Vector("aes256-key"));
    EXPECT_EQ(qvencrypt::StoredDataKey::GetKeyType(packed), 2);

    // A generated key: 32 random bytes, packed as the peer reads it.
    qvencrypt::RandomSource random;
    qvencrypt::CryptoKeyAES generated(true, random);
    const ByteArray generatedPacked = generated.PackKey();
    // All fields are little-endian: header length 8, data length 0x20 = 32, and in the last two
    // bytes the key type 2 that GetKeyType reports. The peer then confirms that the key bytes
    // behind this header are read the same way.
    EXPECT_EQ(qvtesting::ToHex(ByteArray(generatedPacked.Data(), 8)), "08 00 20 00 03 00 02 00");
    const auto answers = AskPeer({{"aes-unpack", generatedPacked, {}}});
    EXPECT_EQ(answers[0], "ok 03" + qvcryptotest::Hex(ByteArray(generated.GetKeyBytes().data(), 32)));
}

TEST(PackedKeys, MalformedInputIsRefusedWithCode3)
{
    const ByteArray& aes = Vector("aes256-packed");
    const ByteArray& rsaPublic = Vector("rsa-public-packed");
    const ByteArray& rsaPrivate = Vector("rsa-private-packed");

    // 8 + 31 is 39, one short of the 40 bytes present.
    ByteArray shortData = Copy(aes);
    PutUInt16(shortData, 2, 31);
    // Both lengths change together, 4 + 36 = 40, so the sum still matches and only the lower limit
    // on the header length can refuse it.
    ByteArray smallHeader = Copy(aes);
    PutUInt16(smallHeader, 0, 4);
    PutUInt16(smallHeader, 2, 36);
    ByteArray hugeHeader = Copy(aes);
    PutUInt16(hugeHeader, 0, 0xffff);
    // The header is consistent (0x14 = 20 data bytes follow), which lets the input through to the
    // check of the AES key length.
    ByteArray twentyBytes = qvtesting::HexArray("08 00 14 00 02 00 02 00");
    twentyBytes.Append(ByteArray(20, ByteArray::ZeroFilled));
    // Header length 0x0A = 10 covers two extra FF bytes before the 16 key bytes, 26 in total. This
    // one is valid and is used after the table to show that key data is found by the header
    // length, not at a fixed offset of 8.
    ByteArray longerHeader = qvtesting::HexArray("0A 00 10 00 02 00 02 00 FF FF");
    longerHeader.Append(ByteArray(16, ByteArray::ZeroFilled));

    // RSA layouts: the inner header starts at offset 8.
    // The lengths still add up: the last byte of e becomes d, or d joins e.
    const auto field = [](const ByteArray& bytes, std::size_t offset) {
        // Inverse of PutUInt16. The shift binds tighter than the OR, so the high byte is moved up
        // before the two are joined.
        return static_cast<std::uint16_t>(bytes.Data()[offset] | bytes.Data()[offset + 1] << 8);
    };
    ByteArray publicWithD = Copy(rsaPublic);
    PutUInt16(publicWithD, 8 + 4, field(rsaPublic, 8 + 4) - 1);
    PutUInt16(publicWithD, 8 + 6, 1);
    ByteArray privateWithoutD = Copy(rsaPrivate);
    PutUInt16(privateWithoutD, 8 + 4, field(rsaPrivate, 8 + 4) + field(rsaPrivate, 8 + 6));
    PutUInt16(privateWithoutD, 8 + 6, 0);
    // The inner header holds four 16-bit values: its own length, then the lengths of n, e and d.
    // Taking 4 from the first and adding 4 to the length of n keeps the total, so the header
    // length itself must be what is refused.
    ByteArray innerHeaderSmall = Copy(rsaPublic);
    PutUInt16(innerHeaderSmall, 8, 4);
    PutUInt16(innerHeaderSmall, 8 + 2,
              static_cast<std::uint16_t>(rsaPublic.Data()[10] | rsaPublic.Data()[11] << 8) + 4);
    ByteArray innerWrongLength = Copy(rsaPublic);
    PutUInt16(innerWrongLength, 8 + 2, 511);
    // The outer header is correct about its 7 data bytes, but an inner header alone needs 8.
    const ByteArray innerTooShort = qvtesting::HexArray("08 00 07 00 01 00 01 00 08 00 00 00 00 00 00");
    // n starts at 16, after two 8-byte headers, and is stored with its most significant byte
    // first. Offset 16 + 511 is thus its last byte, and clearing bit 0 makes the number even.
    ByteArray evenModulus = Copy(rsaPublic);
    evenModulus.Data()[16 + 511] &= 0xfe;
    // d comes last in the packed form, so the final byte belongs to it. Flipping bit 1 changes its
    // value but leaves it odd and every length intact.
    ByteArray wrongD = Copy(rsaPrivate);
    wrongD.Data()[wrongD.size() - 1] ^= 0x02;
    ByteArray dIsOne = qvtesting::HexArray("08 00 0B 00 02 00 01 00 08 00 01 00 01 00 01 00 21 03 01");
    const ByteArray macKey = qvtesting::HexArray("08 00 05 00 02 00 07 00 01 02 03 04 05");

    using Build = std::function<void()>;
    // Construction is deferred so that the exception is thrown inside CryptoFailure. The bytes are
    // captured by value because several cases pass temporaries that are gone before the loop runs.
    const auto aesKey = [](const ByteArray& bytes) -> Build { return [bytes] { qvencrypt::CryptoKeyAES key(bytes); }; };
    const auto rsaKey = [](const ByteArray& bytes) -> Build { return [bytes] { RsaKey(bytes); }; };
    const auto import = [](const ByteArray& bytes) -> Build {
        return [bytes] { qvencrypt::StoredDataKeyFactory::ImportKey(bytes); };
    };
    struct Case
    {
        const char* what;
        Build build;
        // Only a prefix of the message; entries ending in an opening quote leave out the variable
        // error text that follows.
        const char* text;
    };
    const Case cases[] = {
        {"7 bytes", aesKey(ByteArray(aes.Data(), 7)), "StoredDataKey::GetKeyType: invalid key (no header)"},
        {"7 bytes to the factory", import(ByteArray(aes.Data(), 7)),
         "StoredDataKey::GetKeyType: invalid key (no header)"},
        {"data length one less", aesKey(shortData), "StoredDataKey::GetKeyType: invalid key (header missmatch)"},
        {"header length below 8", aesKey(smallHeader), "StoredDataKey::GetKeyType: invalid key (header missmatch)"},
        {"header length 65535", aesKey(hugeHeader), "StoredDataKey::GetKeyType: invalid key (header missmatch)"},
        {"AES header to the RSA key", rsaKey(aes), "StoredDataKey::GetKeyType: invalid keytype"},
        {"RSA header to the AES key", aesKey(rsaPublic), "StoredDataKey::GetKeyType: invalid keytype"},
        {"AES key of 20 bytes", aesKey(twentyBytes), "CryptoKeyAES: Invalid Keylength for AES Key: 20"},
        {"MAC key to the factory", import(macKey), "StoredDataKeyFactory::ImportKey: invalid keytype"},
        {"empty RSA key", rsaKey(ByteArray()), "StoredDataKeyRSA: empty key import"},
        {"public key with d", rsaKey(publicWithD), "UnpackKey: invalid header"},
        {"private key without d", rsaKey(privateWithoutD), "UnpackKey: invalid header"},
        {"inner header below 8", rsaKey(innerHeaderSmall), "UnpackKey: wrong length"},
        {"inner lengths do not add up", rsaKey(innerWrongLength), "UnpackKey: wrong length"},
        {"inner data of 7 bytes", rsaKey(innerTooShort), "UnpackKey: not enought data"},
        {"even modulus", rsaKey(evenModulus), "StoredDataKeyRSA: invalid public key"},
        {"changed private exponent", rsaKey(wrongD), "Could not load PrivateKey, error: \""},
        {"d = e = 1 (no factorisation ends)", rsaKey(dIsOne), "Could not load PrivateKey, error: \""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Reset for each case, so a code left from the previous one cannot satisfy the check
        // below.
        std::int32_t code = 0;
        const std::string failure = CryptoFailure(c.build, &code);
        EXPECT_EQ(failure.substr(0, std::strlen(c.text)), c.text);
        EXPECT_EQ(code, CryptoException::kInvalidKey);
    }

    // A header longer than 8 is taken when it adds up; the MAC key takes
    // any length.
    EXPECT_EQ(qvencrypt::CryptoKeyAES(longerHeader).GetKeySize(), 16u);
    // These are the same bytes the factory refused above: type 7 is not importable there, yet the
    // MAC class accepts it directly.
    qvencrypt::CryptoKeyMAC mac(macKey);
    EXPECT_EQ(mac.GetKeySize(), 5u);
    EXPECT_TRUE(mac.IsPrivate());
    EXPECT_EQ(mac.PackKey(), macKey);
}

TEST(CryptoKeyRSA, PeerKeyPacksBackToTheSameBytes)
{
    const auto privateKey = RsaKey(Vector("rsa-private-packed"));
    EXPECT_EQ(privateKey->GetKeyType(), 1);
    EXPECT_TRUE(privateKey->IsPrivate());
    EXPECT_TRUE(privateKey->IsWrappingKey());
    EXPECT_FALSE(privateKey->IsSymmetric());
    EXPECT_EQ(privateKey->GetKeySize(), 512u);
    EXPECT_EQ(privateKey->PackKey(), Vector("rsa-private-packed"));
    EXPECT_EQ(privateKey->PackPublicKey(), Vector("rsa-public-packed"));

    const auto publicKey = RsaKey(Vector("rsa-public-packed-unmarked"));
    EXPECT_FALSE(publicKey->IsPrivate());
    EXPECT_FALSE(publicKey->IsWrappingKey());
    EXPECT_EQ(publicKey->PackPublicKey(), Vector("rsa-public-packed-unmarked"));
    // Without a private part, PackKey falls back to the public form.
    EXPECT_EQ(publicKey->PackKey(), Vector("rsa-public-packed-unmarked"));
    // Imported twice: the second import takes the remembered validation.
    EXPECT_EQ(RsaKey(Vector("rsa-public-packed-unmarked"))->PackPublicKey(), Vector("rsa-public-packed-unmarked"));
}

TEST(CryptoKeyRSA, TheSameBytesSplitElsewhereAreValidatedAsAnotherKey)
{
    const ByteArray& packed = Vector("rsa-public-packed-unmarked");
    // Remembered as validated.
    ASSERT_TRUE(RsaKey(packed));
    // The inner header follows the 8-byte outer one: its length, then the
    // lengths of n and e.
    constexpr std::size_t kInner = 8;
    const std::uint8_t* inner = packed.Data() + kInner;
    const std::size_t h = inner[0] | inner[1] << 8;
    const std::size_t a = inner[2] | inner[3] << 8;
    const std::size_t b = inner[4] | inner[5] << 8;
    ASSERT_EQ(a, 512u);
    // Move the split so that n loses its last bytes to e and becomes even:
    // no RSA modulus.
    std::size_t k = 1;
    // After k bytes leave n, its last byte is at h + a - k - 1; with h = 8, a = 512 and k = 1 that
    // is 518. The loop stops at the first k where this byte is even, and the limit of 16 makes the
    // test fail rather than run on if none is found.
    while (k < 16 && (inner[h + a - k - 1] & 1) != 0)
    {
        ++k;
    }
    ASSERT_LT(k, 16u);
    ByteArray resplit = Copy(packed);
    // n shrinks by k and e grows by k, so the total and the key bytes themselves stay the same. A
    // remembered validation looked up by those bytes alone, without the split, would wrongly
    // accept this key.
    PutUInt16(resplit, kInner + 2, static_cast<std::uint16_t>(a - k));
    PutUInt16(resplit, kInner + 4, static_cast<std::uint16_t>(b + k));
    std::int32_t code = 0;
    EXPECT_EQ(CryptoFailure([&] { RsaKey(resplit); }, &code), "StoredDataKeyRSA: invalid public key");
    EXPECT_EQ(code, 3);
}

TEST(CipherRSA, OaepBlocksBothWays)
{
    qvencrypt::RandomSource random;
    qvencrypt::CipherRSA privateCipher(RsaKey(Vector("rsa-private-packed")));
    // OAEP with a 20-byte hash leaves 512 - 2 * 20 - 2 = 470 bytes of plaintext per block, so 470
    // fills one block exactly and 471 needs a second.
    for (const char* size : {"40", "470", "471"})
    {
        SCOPED_TRACE(size);
        EXPECT_EQ(privateCipher.Decrypt(Vector(std::string("oaep-") + size + "-cipher"), random),
                  Vector(std::string("oaep-") + size + "-plain"));
    }
    EXPECT_EQ(Vector("oaep-470-cipher").Size(), 512u);
    EXPECT_EQ(Vector("oaep-471-cipher").Size(), 1024u);

    qvencrypt::CipherRSA publicCipher(RsaKey(Vector("rsa-public-packed")));
    const ByteArray p470 = qvencrypt::GenerateRandomBytes(470);
    const ByteArray p471 = qvencrypt::GenerateRandomBytes(471);
    const ByteArray c470 = publicCipher.Encrypt(p470, random);
    const ByteArray c471 = publicCipher.Encrypt(p471, random);
    EXPECT_EQ(c470.Size(), 512u);
    EXPECT_EQ(c471.Size(), 1024u);
    EXPECT_TRUE(publicCipher.Encrypt(ByteArray(), random).IsEmpty());
    EXPECT_TRUE(privateCipher.Decrypt(ByteArray(), random).IsEmpty());
    // OAEP padding is random, so the ciphertexts cannot be compared with stored ones; the peer
    // decrypts them instead, and its answers come back in request order.
    const auto answers = AskPeer(
        {{"oaep-decrypt", Vector("rsa-private-packed"), c470}, {"oaep-decrypt", Vector("rsa-private-packed"), c471}});
    EXPECT_EQ(answers, (std::vector<std::string>{Ok(p470), Ok(p471)}));
}

TEST(CipherRSA, DamagedInputAndPublicKeys)
{
    qvencrypt::RandomSource random;
    qvencrypt::CipherRSA privateCipher(RsaKey(Vector("rsa-private-packed")));
    qvencrypt::CipherRSA publicCipher(RsaKey(Vector("rsa-public-packed")));
    const ByteArray& block = Vector("oaep-40-cipher");
    // The 88 extra bytes are less than a 512-byte block, so a valid first block must not be enough
    // for success.
    ByteArray withTail = Copy(block);
    withTail.Append(ByteArray(88, ByteArray::ZeroFilled));
    ByteArray changed = Copy(block);
    changed.Data()[100] ^= 0x10;
    // 512 bytes of FF exceed any modulus of that size, so the block is no valid RSA input whatever
    // the key.
    ByteArray aboveModulus(512, ByteArray::ZeroFilled);
    std::memset(aboveModulus.Data(), 0xff, 512);
    struct Case
    {
        const char* what;
        qvencrypt::CipherRSA* cipher;
        ByteArray input;
        const char* text;
        std::int32_t code;
    };
    // The last entry fixes an order of checks: empty input decrypts to empty output with a private
    // key, but with a public key the missing private part is reported first.
    const Case cases[] = {
        {"block and 88 further bytes", &privateCipher, withTail, "StoredDataCipherRSA: Invalid Ciphertext, error: \"",
         2},
        {"changed block", &privateCipher, changed, "StoredDataCipherRSA: Invalid Ciphertext, error: \"", 2},
        {"truncated block", &privateCipher, ByteArray(block.Data(), 511),
         "StoredDataCipherRSA: Invalid Ciphertext, error: \"", 2},
        {"block above the modulus", &privateCipher, aboveModulus, "StoredDataCipherRSA: Invalid Ciphertext, error: \"",
         2},
        {"public key", &publicCipher, block, "StoredDataCipherRSA: key is not decryption key!", 3},
        {"public key, empty input", &publicCipher, ByteArray(), "StoredDataCipherRSA: key is not decryption key!", 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::int32_t code = 0;
        const std::string failure = CryptoFailure([&] { c.cipher->Decrypt(c.input, random); }, &code);
        EXPECT_EQ(failure.substr(0, std::strlen(c.text)), c.text);
        EXPECT_EQ(code, c.code);
    }
}

}  // namespace
