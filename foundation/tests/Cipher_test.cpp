/*
 * Checks each cipher from two sides: it must decrypt stored vectors made by a peer, and the peer,
 * asked through AskPeer, must decrypt what the cipher produced, so a format error shared by
 * Encrypt and Decrypt cannot pass unseen. Keys come from the small factories at the top, and the
 * authenticated modes run through one table that ties mode, vector names and nonce length
 * together. Failures go through CryptoFailure, which turns a thrown exception into its text and
 * code, or into "no exception". Peer requests are gathered first and sent in one batch, so
 * expected answers are matched to them by position.
 */
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/qvencrypt/CipherAESCBC.h"
#include "foundation/qvencrypt/CipherAESCCM.h"
#include "foundation/qvencrypt/CipherAESEAX.h"
#include "foundation/qvencrypt/CipherAESGCM.h"
#include "foundation/qvencrypt/CipherPassword.h"
#include "foundation/qvencrypt/CipherRSA.h"
#include "foundation/qvencrypt/CreateCipher.h"
#include "foundation/qvencrypt/CryptoKeyAES.h"
#include "foundation/qvencrypt/CryptoKeyMAC.h"
#include "foundation/qvencrypt/CryptoKeyPassword.h"
#include "foundation/qvencrypt/CryptoKeyRSA.h"
#include "foundation/qvencrypt/RandomBytes.h"
#include "foundation/qvencrypt/RandomSource.h"
#include "foundation/tests/CryptoTestSupport.h"

namespace
{

using qvcryptotest::AskPeer;
using qvcryptotest::CryptoFailure;
using qvcryptotest::FakeKey;
using qvcryptotest::Ok;
using qvcryptotest::PeerRequest;
using qvcryptotest::Vector;
using qvencrypt::BlockCipherMode;
using qvencrypt::CryptoException;
using qvstd::ByteArray;

// The packed vector has to hold the same key as "aes256-key": ciphertext made with this key goes
// to the peer together with those raw bytes.
std::shared_ptr<qvencrypt::ICryptoKey> AesKey(const std::string& name = "aes256-packed")
{
    return std::make_shared<qvencrypt::CryptoKeyAES>(Vector(name));
}

// FakeKey takes the raw key bytes directly, where AesKey needs the packed form. The 16-byte key
// serves both as a valid CBC key and as a wrong one.
std::shared_ptr<qvencrypt::ICryptoKey> PeerAes128Key()
{
    return std::make_shared<FakeKey>(qvencrypt::KeyType::kAES, true, Vector("aes128-key"));
}

std::shared_ptr<qvencrypt::ICryptoKey> RsaPublicKey()
{
    qvencrypt::RandomSource random;
    return std::make_shared<qvencrypt::CryptoKeyRSA>(Vector("rsa-public-packed"), random);
}

// The peer gets the bytes of the same vector as its password, so the text form here must stand for
// exactly those bytes.
std::shared_ptr<qvencrypt::ICryptoKey> PasswordKey()
{
    return std::make_shared<qvencrypt::CryptoKeyPassword>(Vector("password").ToString());
}

// Flips the lowest bit of one byte, so the result differs from the input whatever that byte was,
// while the length stays the same. The index must be below the size, as nothing checks it here.
// Vectors are read again by later cases, so the change goes into a new array.
ByteArray Changed(const ByteArray& bytes, std::size_t index)
{
    ByteArray copy(bytes.Data(), bytes.size());
    copy.Data()[index] ^= 0x01;
    return copy;
}

// The length must not exceed the size of bytes; it is not checked here.
ByteArray Prefix(const ByteArray& bytes, std::size_t length)
{
    return ByteArray(bytes.Data(), length);
}

// One row drives a whole round of a test: name "gcm" gives the vector "gcm-300-cipher" as well as
// the peer operation "gcm-decrypt".
struct AuthenticatedMode
{
    const char* name;  // as in the vector names and the peer's operations
    BlockCipherMode mode;
    // The nonce length Encrypt uses for this mode. The tests write it into a single byte of the
    // four-byte length field, so it has to stay below 256.
    std::uint32_t nonceLength;
};

const AuthenticatedMode kAuthenticatedModes[] = {
    {"gcm", BlockCipherMode::GCM, 12},
    {"ccm", BlockCipherMode::CCM, 13},
    {"eax", BlockCipherMode::EAX, 16},
};

// Gives access to the nonce and stream methods that ICipher callers do not get from CreateCipher.
// Callers use the result without a null check, so the mode must be one whose cipher derives from
// this base; for others the cast yields null.
std::shared_ptr<qvencrypt::CipherSymmetricAuthenticatedBase> Authenticated(BlockCipherMode mode,
                                                                           std::shared_ptr<qvencrypt::ICryptoKey> key)
{
    return std::dynamic_pointer_cast<qvencrypt::CipherSymmetricAuthenticatedBase>(
        qvencrypt::CreateCipher(std::move(key), mode));
}

// The key type decides first, and the mode counts for AES keys alone: RSA and password keys accept
// even the meaningless modes 77 and 0. A null key is reported like an unknown type.
TEST(CreateCipher, PicksTheCipherByKeyTypeAndMode)
{
    struct Case
    {
        const char* name;
        std::shared_ptr<qvencrypt::ICryptoKey> key;
        // A plain integer, so that rows can hold values outside the enumeration, such as 5 or 77;
        // it is cast at the call.
        std::uint32_t mode;
        const char* expected;  // class name or error text
    };
    const auto aes = AesKey();
    const auto rsa = RsaPublicKey();
    const auto password = PasswordKey();
    const auto aesOther = std::make_shared<FakeKey>(qvencrypt::KeyType::kAESOther, true, Vector("aes256-key"));
    const Case cases[] = {
        {"AES CBC", aes, 1, "CipherAESCBC"},
        {"AES CCM", aes, 2, "CipherAESCCM"},
        {"AES EAX", aes, 3, "CipherAESEAX"},
        {"AES GCM", aes, 4, "CipherAESGCM"},
        {"further AES type GCM", aesOther, 4, "CipherAESGCM"},
        {"AES mode 0", aes, 0, "CreateCipher: Unknown BlockCipherMode"},
        {"AES mode 5", aes, 5, "CreateCipher: Unknown BlockCipherMode"},
        {"RSA mode 4", rsa, 4, "CipherRSA"},
        {"RSA invalid mode", rsa, 77, "CipherRSA"},
        {"password any mode", password, 0, "CipherPassword"},
        {"MAC key", std::make_shared<qvencrypt::CryptoKeyMAC>(qvtesting::HexArray("08 00 03 00 00 00 07 00 01 02 03")),
         4, "CreateCipher: Unknown KeyType"},
        {"type 4", std::make_shared<FakeKey>(4, true, Vector("aes256-key")), 1, "CreateCipher: Unknown KeyType"},
        {"type 8", std::make_shared<FakeKey>(8, true, Vector("aes256-key")), 4, "CreateCipher: Unknown KeyType"},
        {"no key", nullptr, 4, "CreateCipher: Unknown KeyType"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::shared_ptr<qvencrypt::ICipher> cipher;
        std::int32_t code = 0;
        const std::string failure = CryptoFailure(
            [&] { cipher = qvencrypt::CreateCipher(c.key, static_cast<BlockCipherMode>(c.mode)); }, &code);
        const std::string expected = c.expected;
        // Tells the two kinds of row apart by a match at position 0: "CipherRSA" begins with
        // "Cipher", while in "CreateCipher: Unknown KeyType" the word first appears at position 6.
        if (expected.rfind("Cipher", 0) == 0)
        {
            // Has to stop the test on failure, since cipher is still null after an exception and
            // is dereferenced next.
            ASSERT_EQ(failure, "no exception");
            const auto& cipherRef = *cipher;
            // The text of typeid names is up to the implementation. GCC and Clang give a mangled
            // form with the class name readable inside, hence a search instead of a comparison.
            EXPECT_NE(std::string(typeid(cipherRef).name()).find(expected), std::string::npos)
                << typeid(cipherRef).name();
        }
        else
        {
            EXPECT_EQ(failure, expected);
            // An unknown mode shares this code with an unsuitable key, so callers can tell the two
            // apart by the text alone.
            EXPECT_EQ(code, CryptoException::kInvalidKey);
        }
    }
}

// The authenticated ciphers check twice: RSA and MAC keys fail the symmetric check of the base,
// while a password key passes it and is stopped by the AES check after it. The constructors also
// take key type 8, which CreateCipher refuses, so the two sets of accepted types are not the same.
TEST(CipherConstructors, RefuseKeysOfTheWrongKind)
{
    using Build = std::function<void()>;
    const auto mac = std::make_shared<qvencrypt::CryptoKeyMAC>(qvtesting::HexArray("08 00 01 00 00 00 07 00 AA"));
    const auto rsa = RsaPublicKey();
    const auto aes = AesKey();
    const auto password = PasswordKey();
    struct Case
    {
        const char* name;
        // A callable, so that the constructor runs, and throws, inside CryptoFailure and not while
        // the table is being built.
        Build build;
        const char* text;  // nullptr: accepted
    };
    const Case cases[] = {
        {"GCM over RSA", [&] { qvencrypt::CipherAESGCM c(rsa); },
         "CipherSymmetricAuthenticatedBase: Non symmetric key in symmetrtic cipher"},
        {"EAX over MAC", [&] { qvencrypt::CipherAESEAX c(mac); },
         "CipherSymmetricAuthenticatedBase: Non symmetric key in symmetrtic cipher"},
        {"CCM over password", [&] { qvencrypt::CipherAESCCM c(password); },
         "CipherAESAuthenticatedBase: Non AES key in AES crypto"},
        {"CBC over RSA", [&] { qvencrypt::CipherAESCBC c(rsa); }, "StoredDataCipherAES: Non AES key in AES crypto"},
        {"RSA over AES", [&] { qvencrypt::CipherRSA c(aes); }, "StoredDataCipherRSA: Non RSA key in RSA crypto"},
        {"RSA over a type-1 key that is no RSA key",
         [&] { qvencrypt::CipherRSA c(std::make_shared<FakeKey>(1, false)); },
         "StoredDataCipherRSA: Non RSA key in RSA crypto"},
        {"password over AES", [&] { qvencrypt::CipherPassword c(aes); },
         "StoredDataCipherPassword: Non Password key in Password crypto"},
        {"GCM over type 8",
         [&] { qvencrypt::CipherAESGCM c(std::make_shared<FakeKey>(8, true, Vector("aes256-key"))); }, nullptr},
        {"CBC over type 6",
         [&] { qvencrypt::CipherAESCBC c(std::make_shared<FakeKey>(6, true, Vector("aes256-key"))); }, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::int32_t code = 0;
        const std::string failure = CryptoFailure(c.build, &code);
        if (c.text == nullptr)
        {
            EXPECT_EQ(failure, "no exception");
        }
        else
        {
            // The texts are compared in full, letter for letter, so any change of wording in a
            // constructor shows up here.
            EXPECT_EQ(failure, c.text);
            // A constructor reports a wrong key as kCipherError, whereas CreateCipher uses
            // kInvalidKey.
            EXPECT_EQ(code, CryptoException::kCipherError);
        }
    }
}

// Catches by the general base class, as code that knows nothing of cryptography would. Such a
// handler sees program code 5 for the whole family; the specific reason, here 3, is reachable only
// through CryptoException.
TEST(CryptoException, IsAnEncryptionErrorWithProgramCode5)
{
    try
    {
        qvencrypt::CreateCipher(AesKey(), static_cast<BlockCipherMode>(0));
        FAIL() << "no exception";
    }
    catch (const qvstd::CException& error)
    {
        EXPECT_EQ(error.GetErrorCode(), 5);
        EXPECT_STREQ(error.what(), "CreateCipher: Unknown BlockCipherMode");
        const auto* crypto = dynamic_cast<const CryptoException*>(&error);
        ASSERT_NE(crypto, nullptr);
        EXPECT_EQ(crypto->GetCryptoErrorCode(), 3);
        EXPECT_NE(dynamic_cast<const qvencrypt::EncryptionError*>(&error), nullptr);
    }
}

// Pins the layout called format N: a four-byte nonce length, the nonce, the ciphertext and a
// 16-byte tag. For 300 bytes under GCM that is 4 + 12 + 300 + 16 = 332.
TEST(AuthenticatedCiphers, DecryptWhatThePeerEncrypted)
{
    qvencrypt::RandomSource random;
    for (const AuthenticatedMode& m : kAuthenticatedModes)
    {
        for (const char* size : {"5", "300"})
        {
            const std::string name = std::string(m.name) + "-" + size;
            SCOPED_TRACE(name);
            const ByteArray& cipherText = Vector(name + "-cipher");
            const ByteArray& plain = Vector(name + "-plain");
            EXPECT_EQ(cipherText.Size(), 4 + m.nonceLength + plain.Size() + 16);
            EXPECT_EQ(Authenticated(m.mode, AesKey())->Decrypt(cipherText, random), plain);
        }
    }
    // The length field, not the mode, sets the nonce: GCM takes 16 bytes too.
    EXPECT_EQ(Authenticated(BlockCipherMode::GCM, AesKey())->Decrypt(Vector("gcm-nonce16-cipher"), random),
              Vector("gcm-nonce16-plain"));
}

TEST(AuthenticatedCiphers, PeerDecryptsWhatTheyEncrypt)
{
    qvencrypt::RandomSource random;
    const ByteArray five = ByteArray::FromString("hello");
    const ByteArray large = qvencrypt::GenerateRandomBytes(4000);
    // Every request pushed needs its answer pushed to expected in the same step, because the loop
    // at the end compares them by index.
    std::vector<PeerRequest> requests;
    std::vector<std::string> expected;
    for (const AuthenticatedMode& m : kAuthenticatedModes)
    {
        SCOPED_TRACE(m.name);
        const auto cipher = Authenticated(m.mode, AesKey());
        for (const ByteArray* plain : {&five, &large})
        {
            const ByteArray encrypted = cipher->Encrypt(*plain, random);
            ASSERT_EQ(encrypted.Size(), 4 + m.nonceLength + plain->Size() + 16);
            // The length field is little-endian: the length sits in the first byte and three zeros
            // follow.
            EXPECT_EQ(qvtesting::Bytes(Prefix(encrypted, 4)),
                      (std::vector<std::uint8_t>{static_cast<std::uint8_t>(m.nonceLength), 0, 0, 0}));
            requests.push_back({std::string(m.name) + "-decrypt", Vector("aes256-key"), encrypted});
            expected.push_back(Ok(*plain));
        }
        // Format T under a nonce the caller keeps, in format N by hand.
        const ByteArray nonce = qvencrypt::GenerateRandomBytes(m.nonceLength);
        // Zero filling matters: only the low byte is set below, and the other three belong to the
        // length. For CCM the header becomes 0D 00 00 00.
        ByteArray header(4, ByteArray::ZeroFilled);
        header.Data()[0] = static_cast<std::uint8_t>(m.nonceLength);
        const ByteArray withNonce = cipher->EncryptWithNonce(five, nonce);
        // Format T is the ciphertext and tag alone, 5 + 16 = 21 bytes. The nonce is not in it, so
        // whoever decrypts has to be given the nonce separately.
        EXPECT_EQ(withNonce.Size(), five.Size() + 16);
        requests.push_back({std::string(m.name) + "-decrypt", Vector("aes256-key"),
                            ByteArray::Concat(ByteArray::Concat(header, nonce), withNonce)});
        expected.push_back(Ok(five));
        EXPECT_EQ(cipher->DecryptWithNonce(withNonce, nonce), five);
    }
    // Of GCM, the bytes the managed-device peers expect: 37 for 5, 0C 00 00 00 first.
    const ByteArray gcm = Authenticated(BlockCipherMode::GCM, AesKey())->Encrypt(five, random);
    EXPECT_EQ(gcm.Size(), 37u);
    EXPECT_EQ(qvtesting::ToHex(Prefix(gcm, 4)), "0C 00 00 00");
    const auto answers = AskPeer(requests);
    for (std::size_t i = 0; i < requests.size(); ++i)
    {
        EXPECT_EQ(answers[i], expected[i]) << requests[i].operation << " #" << i;
    }
}

// Empty input is a case of its own: Encrypt writes no header, nonce or tag, and Decrypt accepts
// the empty array, although a single byte already counts as too short.
TEST(AuthenticatedCiphers, EmptyInputGivesEmptyOutput)
{
    qvencrypt::RandomSource random;
    for (const AuthenticatedMode& m : kAuthenticatedModes)
    {
        const auto cipher = Authenticated(m.mode, AesKey());
        EXPECT_TRUE(cipher->Encrypt(ByteArray(), random).IsEmpty()) << m.name;
        EXPECT_TRUE(cipher->Decrypt(ByteArray(), random).IsEmpty()) << m.name;
    }
}

// Separates two stages. Input whose lengths cannot fit is refused with code 2 before any
// decryption; input of plausible shape that was altered, or is read with a wrong key, fails the
// tag check with code 11.
TEST(AuthenticatedCiphers, DamagedInputRaisesAClearError)
{
    qvencrypt::RandomSource random;
    for (const AuthenticatedMode& m : kAuthenticatedModes)
    {
        const std::string name = std::string(m.name);
        const ByteArray& good = Vector(name + "-300-cipher");
        const std::string cipherName = "CipherAES" + std::string(name == "gcm" ? "GCM" : name == "ccm" ? "CCM" : "EAX");
        const std::string tooShort = cipherName + ": Invalid Ciphertext, error: \"Ciphertext too short\"";
        const std::string verification = cipherName + ": Verification Failed!, error: ";
        const ByteArray& small = Vector(name + "-5-cipher");
        ByteArray longNonce(small.Data(), small.size());
        // Makes the nonce end one byte past the data. The 5-byte GCM message has 37 bytes, so the
        // field becomes 34, and 4 + 34 = 38.
        longNonce.Data()[0] = static_cast<std::uint8_t>(small.size() - 3);
        ByteArray hugeNonce(good.Data(), good.size());
        // Byte 3 is the highest of the little-endian field, so GCM's length of 12 turns into
        // 0xFF00000C. The length check must refuse it before anything is read at that distance.
        hugeNonce.Data()[3] = 0xff;
        struct Case
        {
            std::string what;
            ByteArray input;
            std::shared_ptr<qvencrypt::ICryptoKey> key;
            std::string text;  // the whole text, or its beginning when it ends in ": "
            std::int32_t code;
        };
        // The boundary rows are exact. With 15 bytes after the nonce, GCM input has 31 bytes, one
        // short of the smallest message with a tag. Cutting the last byte of the long message
        // leaves enough length, but the final 16 bytes are then no longer the tag, so verification
        // fails instead. Index 5 lies in the nonce, and 4 + nonceLength + 7 in the ciphertext.
        const Case cases[] = {
            {"1 byte", Prefix(good, 1), AesKey(), tooShort, 2},
            {"3 bytes", Prefix(good, 3), AesKey(), tooShort, 2},
            {"length field only", Prefix(good, 4), AesKey(), tooShort, 2},
            {"nonce length beyond the data", longNonce, AesKey(), tooShort, 2},
            {"nonce length near 2^32", hugeNonce, AesKey(), tooShort, 2},
            {"header and nonce, no tag", Prefix(good, 4 + m.nonceLength + 15), AesKey(), tooShort, 2},
            {"tag byte changed", Changed(good, good.size() - 1), AesKey(), verification, 11},
            {"ciphertext byte changed", Changed(good, 4 + m.nonceLength + 7), AesKey(), verification, 11},
            {"nonce byte changed", Changed(good, 5), AesKey(), verification, 11},
            {"last byte cut", Prefix(good, good.size() - 1), AesKey(), verification, 11},
            {"wrong key", good, std::make_shared<FakeKey>(2, true, qvencrypt::GenerateRandomBytes(32)), verification,
             11},
            {"AES-128 key of the wrong length", good, PeerAes128Key(), verification, 11},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(name + ": " + c.what);
            std::int32_t code = 0;
            // The cipher is built inside the callable because the key differs by row. A key of the
            // wrong length is not noticed as such; it surfaces as a failed verification.
            const std::string failure =
                CryptoFailure([&] { Authenticated(m.mode, c.key)->Decrypt(c.input, random); }, &code);
            EXPECT_EQ(failure.substr(0, c.text.size()), c.text);
            EXPECT_EQ(code, c.code);
        }
    }
    // A nonce length that CCM does not allow is a decryption error.
    std::int32_t code = 0;
    // The EAX vector carries a 16-byte nonce, and CCM allows 7 to 13. Its 41 bytes pass the length
    // check, so the error comes from the decryption itself. Finding the prefix with rfind at
    // position 0 means "starts with".
    EXPECT_EQ(
        CryptoFailure([&] { Authenticated(BlockCipherMode::CCM, AesKey())->Decrypt(Vector("eax-5-cipher"), random); },
                      &code)
            .rfind("CipherAESCCM: Error Decrypting ciphertext, error: \"", 0),
        0u);
    EXPECT_EQ(code, CryptoException::kCipherError);
}

TEST(AuthenticatedCiphers, LimitsAndPreconditions)
{
    qvencrypt::RandomSource random;
    std::int32_t code = 0;
    const auto ccm = Authenticated(BlockCipherMode::CCM, AesKey());
    // The largest CCM message with this nonce: 13 of 15 bytes go to the nonce, which leaves two
    // for the message length, hence 2^16 - 1 = 65535. One byte more must fail.
    EXPECT_EQ(ccm->Encrypt(ByteArray(65535, ByteArray::ZeroFilled), random).Size(), 4 + 13 + 65535 + 16u);
    EXPECT_EQ(CryptoFailure([&] { ccm->Encrypt(ByteArray(65536, ByteArray::ZeroFilled), random); }, &code)
                  .rfind("CipherAESCCM: Error Encrypting plaintext, error: \"", 0),
              0u);
    EXPECT_EQ(code, CryptoException::kCipherError);

    const auto gcm = Authenticated(BlockCipherMode::GCM, AesKey());
    // A nonce supplied for encryption is checked against the expected length, and 11 bytes are
    // refused, although Decrypt follows the length field and takes 16 bytes for GCM.
    EXPECT_EQ(
        CryptoFailure([&] { gcm->EncryptWithNonce(ByteArray::FromString("x"), ByteArray(11, ByteArray::ZeroFilled)); },
                      &code),
        "CipherAESGCM: Error Encrypting plaintext, error: \"Invalid nonce length\"");
    EXPECT_EQ(code, CryptoException::kInvalidKey);

    EXPECT_EQ(gcm->GetTagLength(), 16u);
    EXPECT_EQ(ccm->GetTagLength(), 16u);
    // EAX reports 0 even though its messages end in a 16-byte tag, so message sizes cannot be
    // worked out from GetTagLength in every mode; the size checks here use a literal 16.
    EXPECT_EQ(Authenticated(BlockCipherMode::EAX, AesKey())->GetTagLength(), 0u);

    try
    {
        // Thirteen bytes is a valid CCM nonce, so the refusal concerns streaming and not the
        // length. This error is a plain runtime_error; the CryptoException handler stands first so
        // that one of those would be caught there even if it derived from runtime_error.
        ccm->BeginDecryption(ByteArray(13, ByteArray::ZeroFilled));
        FAIL() << "no exception";
    }
    catch (const CryptoException&)
    {
        FAIL() << "CryptoException";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "Not supported");
    }
    // Starting to encrypt is refused as well, but here the same reason arrives wrapped in a
    // CryptoException.
    EXPECT_EQ(CryptoFailure([&] { ccm->BeginEncryption(random); }, &code),
              "CipherAESCCM: Error Encrypting plaintext, error: \"Not supported\"");
}

TEST(AuthenticatedCiphers, StreamsMatchTheWholeFormats)
{
    qvencrypt::RandomSource random;
    const ByteArray plain = qvencrypt::GenerateRandomBytes(1000);
    std::vector<PeerRequest> requests;
    // CCM is left out because it supports no streams.
    for (const BlockCipherMode mode : {BlockCipherMode::GCM, BlockCipherMode::EAX})
    {
        const auto cipher = Authenticated(mode, AesKey());
        SCOPED_TRACE(cipher->GetName());
        // Encrypting stream, fed in uneven pieces: format N.
        auto stream = cipher->BeginEncryption(random);
        ByteArray first = stream->Put(Prefix(plain, 10));
        // The header and nonce must come out with the first piece. How much ciphertext follows
        // them at that point is left open, hence a lower bound; only the joined output has a fixed
        // size.
        ASSERT_GE(first.Size(), 4 + cipher->GetNonceLength());
        ByteArray output = first;
        output.Append(stream->Put(ByteArray(plain.Data() + 10, 990)));
        output.Append(stream->Finish());
        EXPECT_EQ(output.Size(), 4 + cipher->GetNonceLength() + 1000 + 16);
        EXPECT_EQ(cipher->Decrypt(output, random), plain);
        requests.push_back(
            {mode == BlockCipherMode::GCM ? "gcm-decrypt" : "eax-decrypt", Vector("aes256-key"), output});

        // Decrypting stream over format T from the peer's vector.
        const std::string vector = mode == BlockCipherMode::GCM ? "gcm-300" : "eax-300";
        const ByteArray& peer = Vector(vector + "-cipher");
        // Reading one byte of the length field is enough for nonces below 256 bytes.
        const std::size_t nonceLength = peer.Data()[0];
        const ByteArray nonce(peer.Data() + 4, nonceLength);
        // What is left after the header and nonce is format T: 300 bytes of ciphertext and 16 of
        // tag.
        const ByteArray body(peer.Data() + 4 + nonceLength, peer.size() - 4 - nonceLength);
        auto decrypting = cipher->BeginDecryption(nonce);
        ByteArray decrypted = decrypting->Put(Prefix(body, 100));
        // The stream is never told where the tag begins. This piece mixes 200 bytes of ciphertext
        // with the 16 of the tag, and the output must still be just the 300 bytes of plaintext.
        decrypted.Append(decrypting->Put(ByteArray(body.Data() + 100, body.size() - 100)));
        decrypted.Append(decrypting->Finish());
        EXPECT_EQ(decrypted, Vector(vector + "-plain"));

        // A changed tag fails at Finish.
        auto failing = cipher->BeginDecryption(nonce);
        // Put accepts damaged data without complaint, so whatever it returns has to be treated as
        // unverified until Finish succeeds.
        failing->Put(Changed(body, body.size() - 1));
        std::int32_t code = 0;
        EXPECT_EQ(CryptoFailure([&] { failing->Finish(); }, &code).rfind("CryptoStream::Finish(): Error: \"", 0), 0u);
        // A stream reports a bad tag as kCipherError, whereas Decrypt uses code 11 for the same
        // damage.
        EXPECT_EQ(code, CryptoException::kCipherError);

        // With the caller's nonce: format T.
        const ByteArray ownNonce = qvencrypt::GenerateRandomBytes(cipher->GetNonceLength());
        auto withNonce = cipher->BeginEncryptionWithNonce(ownNonce);
        ByteArray t = withNonce->Put(plain);
        t.Append(withNonce->Finish());
        // With key, nonce and plaintext fixed the result is fully determined, so stream and single
        // call can be compared byte by byte.
        EXPECT_EQ(t, cipher->EncryptWithNonce(plain, ownNonce));
    }
    for (const std::string& answer : AskPeer(requests))
    {
        EXPECT_EQ(answer, Ok(plain));
    }
}

// One cipher object is shared without a lock, while each thread has its own RandomSource. Each
// thread also counts in its own element of failures, so the counters need no lock either.
TEST(AuthenticatedCiphers, OneCipherServesSeveralThreads)
{
    const auto cipher = Authenticated(BlockCipherMode::GCM, AesKey());
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
    {
        // The index t is captured by value: the loop changes it while earlier threads still run.
        threads.emplace_back([&, t] {
            qvencrypt::RandomSource random;
            for (int i = 0; i < 50; ++i)
            {
                // Lengths run from 1 to 1 + 49 * 7 + 3 = 347 bytes, so threads work on different
                // sizes at the same time.
                const ByteArray plain = qvencrypt::GenerateRandomBytes(static_cast<std::uint64_t>(1 + i * 7 + t));
                if (cipher->Decrypt(cipher->Encrypt(plain, random), random) != plain)
                {
                    ++failures[t];
                }
            }
        });
    }
    // All threads must have ended before failures is read and before the shared objects go out of
    // scope.
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(CipherAESCBC, PeerVectorsAndLengths)
{
    qvencrypt::RandomSource random;
    qvencrypt::CipherAESCBC cipher(AesKey());
    for (const char* size : {"1", "15", "16", "100"})
    {
        SCOPED_TRACE(size);
        EXPECT_EQ(cipher.Decrypt(Vector(std::string("cbc-") + size + "-cipher"), random),
                  Vector(std::string("cbc-") + size + "-plain"));
    }
    qvencrypt::CipherAESCBC aes128(PeerAes128Key());
    EXPECT_EQ(aes128.Decrypt(Vector("cbc128-33-cipher"), random), Vector("cbc128-33-plain"));

    std::vector<PeerRequest> requests;
    std::vector<std::string> expected;
    for (const std::size_t size : {1u, 15u, 16u, 17u, 1000u})
    {
        const ByteArray plain = qvencrypt::GenerateRandomBytes(size);
        const ByteArray encrypted = cipher.Encrypt(plain, random);
        // A 16-byte initialization vector comes first, then the data padded by 1 to 16 bytes.
        // Whole blocks thus get a full block of padding: 15 bytes give 16 + 16 = 32, 16 bytes give
        // 16 + 32 = 48, and 1000 bytes give 16 + 63 * 16 = 1024.
        EXPECT_EQ(encrypted.Size(), 16 + (size / 16 + 1) * 16) << size;
        requests.push_back({"cbc-decrypt", Vector("aes256-key"), encrypted});
        expected.push_back(Ok(plain));
    }
    EXPECT_EQ(cipher.Encrypt(qvencrypt::GenerateRandomBytes(16), random).Size(), 48u);
    EXPECT_EQ(cipher.Encrypt(qvencrypt::GenerateRandomBytes(15), random).Size(), 32u);
    // Empty input skips the initialization vector and the padding block altogether and stays empty
    // both ways.
    EXPECT_TRUE(cipher.Encrypt(ByteArray(), random).IsEmpty());
    EXPECT_TRUE(cipher.Decrypt(ByteArray(), random).IsEmpty());
    const auto answers = AskPeer(requests);
    EXPECT_EQ(answers, expected);
}

TEST(CipherAESCBC, DamagedInputRaisesCode2)
{
    qvencrypt::RandomSource random;
    qvencrypt::CipherAESCBC cipher(AesKey());
    const ByteArray& good = Vector("cbc-100-cipher");
    struct Case
    {
        const char* what;
        ByteArray input;
        const char* text;
    };
    // The rows follow the order of the checks: at least 32 bytes, for the initialization vector
    // and one block; then a multiple of 16, which 40 is not; then the padding. CBC carries no tag,
    // so the last row alters the final block, where the padding is.
    const Case cases[] = {
        {"16 bytes", Prefix(good, 16), "StoredDataCipherAES: Invalid Ciphertext, ciphertext too short"},
        {"31 bytes", Prefix(good, 31), "StoredDataCipherAES: Invalid Ciphertext, ciphertext too short"},
        {"40 bytes", Prefix(good, 40),
         "StoredDataCipherAES: Invalid Ciphertext length, not multiple of blocksize : 40"},
        {"last block changed", Changed(good, good.size() - 1), "StoredDataCipherAES: Invalid Ciphertext, error: \""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::int32_t code = 0;
        const std::string failure = CryptoFailure([&] { cipher.Decrypt(c.input, random); }, &code);
        EXPECT_EQ(failure.substr(0, std::strlen(c.text)), c.text);
        EXPECT_EQ(code, CryptoException::kInvalidData);
    }
    // Under a wrong key the padding of this vector does not come out valid.
    qvencrypt::CipherAESCBC wrongKey(PeerAes128Key());
    std::int32_t code = 0;
    EXPECT_EQ(CryptoFailure([&] { wrongKey.Decrypt(good, random); }, &code)
                  .rfind("StoredDataCipherAES: Invalid Ciphertext, error: \"", 0),
              0u);
    EXPECT_EQ(code, CryptoException::kInvalidData);
}

TEST(CipherPassword, PeerVectorsAndFormat)
{
    qvencrypt::RandomSource random;
    qvencrypt::CipherPassword cipher(PasswordKey());
    for (const char* name : {"password-0", "password-5", "password-40", "password-aes256"})
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(cipher.Decrypt(Vector(std::string(name) + "-cipher"), random), Vector(std::string(name) + "-plain"));
    }
    const ByteArray five = ByteArray::FromString("abcde");
    const ByteArray encrypted = cipher.Encrypt(five, random);
    // Eight bytes of header, 16 of salt, and 32 for the body, which is in the CBC format:
    // initialization vector and one padded block.
    EXPECT_EQ(encrypted.Size(), 56u);
    EXPECT_EQ(qvtesting::ToHex(Prefix(encrypted, 8)), "08 00 00 08 10 00 10 00");
    const ByteArray empty = cipher.Encrypt(ByteArray(), random);
    // Only header and salt, 8 + 16 bytes, as the CBC body of an empty plaintext is empty. Unlike
    // the AES ciphers, this one therefore never turns empty input into empty output here.
    EXPECT_EQ(empty.Size(), 24u);
    EXPECT_TRUE(cipher.Decrypt(empty, random).IsEmpty());
    const auto answers =
        AskPeer({{"password-decrypt", Vector("password"), encrypted}, {"password-decrypt", Vector("password"), empty}});
    EXPECT_EQ(answers, (std::vector<std::string>{Ok(five), "ok "}));
    // Through the factory, whatever the mode.
    EXPECT_EQ(qvencrypt::CreateCipher(PasswordKey(), static_cast<BlockCipherMode>(9))->Decrypt(encrypted, random),
              five);
}

// Damage can show at several depths: in the header, in the lengths it states, or in the CBC body.
// All of them must end in the same code, kInvalidData.
TEST(CipherPassword, DamagedInputAndWrongPassword)
{
    qvencrypt::RandomSource random;
    qvencrypt::CipherPassword cipher(PasswordKey());
    ByteArray noKeyLength(Vector("password-5-cipher").Data(), Vector("password-5-cipher").size());
    // The key length is stored low byte first from byte 4, so 10 00 becomes 0.
    noKeyLength.Data()[4] = 0;
    ByteArray hugeSalt(Vector("password-5-cipher").Data(), Vector("password-5-cipher").size());
    // Both bytes of the salt length are set, giving 65535, more than the data can supply.
    hugeSalt.Data()[6] = 0xff;
    hugeSalt.Data()[7] = 0xff;
    struct Case
    {
        const char* what;
        ByteArray input;
        std::shared_ptr<qvencrypt::ICryptoKey> key;
        const char* text;
    };
    // Nothing in the format marks a password as wrong: it just derives another key, and the CBC
    // padding then fails. That row therefore depends on its fixed vector, and its literal must
    // differ from the password vector.
    const Case cases[] = {
        {"7 bytes", qvtesting::HexArray("08 00 00 08 10 00 10"), PasswordKey(),
         "StoredDataCipherPassword::Decrypt: invalid ciphertext"},
        {"header only", qvtesting::HexArray("08 00 00 08 10 00 10 00"), PasswordKey(),
         "StoredDataCipherPassword::Decrypt: invalid ciphertext (too small)"},
        {"salt beyond the data", hugeSalt, PasswordKey(),
         "StoredDataCipherPassword::Decrypt: invalid ciphertext (too small)"},
        {"key length 0", noKeyLength, PasswordKey(), "StoredDataKeyPassword:: invalid requested keylength"},
        {"wrong password", Vector("password-40-cipher"), std::make_shared<qvencrypt::CryptoKeyPassword>("password"),
         "StoredDataCipherAES: Invalid Ciphertext, error: \""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::int32_t code = 0;
        const std::string failure =
            CryptoFailure([&] { qvencrypt::CipherPassword(c.key).Decrypt(c.input, random); }, &code);
        EXPECT_EQ(failure.substr(0, std::strlen(c.text)), c.text);
        EXPECT_EQ(code, CryptoException::kInvalidData);
    }
}

}  // namespace
