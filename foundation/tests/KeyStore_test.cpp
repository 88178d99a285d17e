/*
 * Tests the key store and the handles that own its entries, from id allocation to wrapping a data
 * key for somebody else. A handle carries an id, the key itself sits in the shared store, and the
 * entry goes when the last copy of the handle does, so several tests compare the store's key count
 * before and after. Further tests cover which key roles may encrypt, wrap or be imported, with the
 * exact error text and code. The last two check the byte layout and exchange data with a separate
 * peer implementation through AskPeer, so that agreement does not rest on this library alone.
 */
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/qvencrypt/CipherAESGCM.h"
#include "foundation/qvencrypt/CipherRSA.h"
#include "foundation/qvencrypt/CreateCipher.h"
#include "foundation/qvencrypt/CryptoKeyAES.h"
#include "foundation/qvencrypt/CryptoKeyRSA.h"
#include "foundation/qvencrypt/RandomBytes.h"
#include "foundation/qvencrypt/RandomSource.h"
#include "foundation/qvencrypt/StoredDataEncryptionLowLevel.h"
#include "foundation/qvencrypt/StoredDataKeyHandle.h"
#include "foundation/qvencrypt/StoredDataKeyStore.h"
#include "foundation/tests/CryptoTestSupport.h"

namespace
{

using qvcryptotest::AskPeer;
using qvcryptotest::CryptoFailure;
using qvcryptotest::Ok;
using qvcryptotest::Vector;
using qvencrypt::BlockCipherMode;
using qvencrypt::CryptoException;
using qvencrypt::StoredDataKeyHandle;
using qvstd::ByteArray;

// The store in which the handles' keys are registered. Tests share it, so they measure changes in
// its count rather than expect a fixed number.
qvencrypt::StoredDataKeyStore& Store()
{
    return qvencrypt::StoredDataEncryptionLowLevel::Instance()->GetStore();
}

// Returns a copy of a packed key with other flags; the input stays untouched. The flags are the
// third 16-bit little-endian field of the 8-byte header, so byte 4 is their low byte. The packed
// key must have at least five bytes.
ByteArray WithFlags(const ByteArray& packed, std::uint8_t flags)
{
    ByteArray copy(packed.Data(), packed.size());
    copy.Data()[4] = flags;
    return copy;
}

// Uses a store of its own, because ids can only be expected to start at 1 in a fresh one. The same
// key object is added three times and gets a new id each time, so removing id 1 leaves id 2 in
// place. The next id is 3 although 1 is free, and removing the unknown id 99 changes nothing.
TEST(StoredDataKeyStore, IdsStartAt1AndAreNeverReused)
{
    qvencrypt::StoredDataKeyStore store;
    qvencrypt::RandomSource random;
    const auto key = std::make_shared<qvencrypt::CryptoKeyAES>(false, random);
    EXPECT_EQ(store.AddKey(key), 1u);
    EXPECT_EQ(store.AddKey(key), 2u);
    store.RemoveKey(1);
    EXPECT_EQ(store.GetKey(1), nullptr);
    EXPECT_EQ(store.GetKey(2), key);
    EXPECT_EQ(store.AddKey(key), 3u);
    store.RemoveKey(99);
    EXPECT_EQ(store.GetKeyCount(), 2u);
}

TEST(StoredDataKeyHandle, KeyLivesExactlyAsLongAsAHandleCopy)
{
    const std::size_t before = Store().GetKeyCount();
    std::uint64_t id = 0;
    std::shared_ptr<qvencrypt::ICipher> cipher;
    {
        StoredDataKeyHandle handle = StoredDataKeyHandle::GenerateKey();
        id = handle.GetId();
        ASSERT_NE(Store().GetKey(id), nullptr);
        // Held by pointer so that the copy can be destroyed at a chosen moment, before the scope
        // ends.
        auto copy = std::make_unique<StoredDataKeyHandle>(handle);
        EXPECT_EQ(copy->GetId(), id);
        {
            StoredDataKeyHandle moved = std::move(handle);
            // Reading the moved-from handle is deliberate: it must be empty, otherwise its
            // destructor would still count as a holder of the key.
            EXPECT_TRUE(handle.IsEmpty());
        }
        // The moved-to handle is gone, the copy still holds the key.
        EXPECT_NE(Store().GetKey(id), nullptr);
        // The cipher has to be made while the store still has the key, since a lookup after the
        // release returns null.
        cipher = qvencrypt::CreateCipher(Store().GetKey(id), BlockCipherMode::GCM);
        // This was the last holder: the original was emptied by the move and the moved-to handle
        // ended with its scope.
        copy.reset();
        EXPECT_EQ(Store().GetKey(id), nullptr);
    }
    EXPECT_EQ(Store().GetKeyCount(), before);
    // A cipher made from the key keeps the key object itself.
    qvencrypt::RandomSource random;
    EXPECT_EQ(cipher->Decrypt(cipher->Encrypt(ByteArray::FromString("still here"), random), random),
              ByteArray::FromString("still here"));

    // The next key takes the next id, never the released one.
    const StoredDataKeyHandle next = StoredDataKeyHandle::GenerateKey();
    // Expects exactly one id to be handed out in between, so nothing else may generate or import a
    // key while this test runs.
    EXPECT_EQ(next.GetId(), id + 1);
}

TEST(StoredDataKeyHandle, IdsStayUniqueAcrossThreads)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so that each thread appends only to its own inner list and
    // no lock is needed in the test.
    std::vector<std::vector<std::uint64_t>> ids(4);
    for (int t = 0; t < 4; ++t)
    {
        // The index is captured by value, because the loop changes t while the threads are already
        // running.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < 100; ++i)
            {
                const StoredDataKeyHandle handle = StoredDataKeyHandle::GenerateKey();
                ids[t].push_back(handle.GetId());
                // Copying, encrypting and dropping both handles in each round makes the threads
                // add, look up and remove keys at the same time, not just draw ids.
                const StoredDataKeyHandle copy = handle;
                copy.Encrypt(ByteArray::FromString("x"), BlockCipherMode::GCM);
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    std::set<std::uint64_t> unique;
    for (const auto& list : ids)
    {
        unique.insert(list.begin(), list.end());
    }
    // Four threads with 100 handles each give 400 ids. The set drops duplicates, so one id handed
    // out twice would leave 399.
    EXPECT_EQ(unique.size(), 400u);
}

TEST(StoredDataKeyHandle, RolesAndEmptyHandlesAreRefused)
{
    const StoredDataKeyHandle data = StoredDataKeyHandle::GenerateKey();
    // A handle generated without arguments, like the one above, has the data role; the wrapping
    // role must be asked for.
    const StoredDataKeyHandle wrapping =
        StoredDataKeyHandle::GenerateKey(StoredDataKeyHandle::Kind::kSymmetric, StoredDataKeyHandle::Use::kWrapping);
    const StoredDataKeyHandle empty;
    const ByteArray plain = ByteArray::FromString("notification");
    struct Case
    {
        const char* what;
        std::function<void()> call;
        const char* text;
        std::int32_t code;
    };
    // In the export rows the role that matters is that of the key passed as argument, the one to
    // wrap under. An empty handle gives a different message depending on whether it is the key to
    // export or the key to wrap with.
    const Case cases[] = {
        {"data encrypted with a wrapping key", [&] { wrapping.Encrypt(plain, BlockCipherMode::GCM); },
         "StoredDataEncryptionLowLevel::EncryptData: wrapping key used!", 5},
        {"export under a data key", [&] { wrapping.ExportWrapped(data, BlockCipherMode::GCM); },
         "StoredDataEncryptionLowLevel::ExportSecretKey: Data key used for Export!", 4},
        {"encrypt with an empty handle", [&] { empty.Encrypt(plain, BlockCipherMode::GCM); },
         "StoredDataKeyHandle: no key set", 3},
        {"export of an empty handle", [&] { empty.ExportWrapped(wrapping, BlockCipherMode::GCM); },
         "StoredDataKeyHandle: no key set", 3},
        {"export under an empty handle", [&] { data.ExportWrapped(empty, BlockCipherMode::GCM); },
         "StoredDataKeyHandle: invalid wrapping key", 3},
        {"unknown mode", [&] { data.Encrypt(plain, static_cast<BlockCipherMode>(7)); },
         "CreateCipher: Unknown BlockCipherMode", 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::int32_t code = 0;
        // CryptoFailure returns the message of the exception and stores its code through the
        // pointer.
        EXPECT_EQ(CryptoFailure(c.call, &code), c.text);
        EXPECT_EQ(code, c.code);
    }
}

TEST(StoredDataKeyHandle, ImportTakesOnlyPublicWrappingKeys)
{
    const std::size_t before = Store().GetKeyCount();
    struct Case
    {
        const char* what;
        ByteArray packed;
        const char* text;  // nullptr: imported
    };
    // Acceptance follows the flags, where 1 marks a wrapping key and 2 a private one: 0, 2 and 3
    // are refused, and the same AES key passes once its flags are set to 1. The MAC row has
    // acceptable flags but type 7, so it fails on the type instead. The truncated key keeps its
    // header, whose data length no longer matches the 100 bytes.
    const Case cases[] = {
        {"RSA public, flags 1", Vector("rsa-public-packed"), nullptr},
        {"RSA public, flags 0", Vector("rsa-public-packed-unmarked"),
         "StoredDataEncryptionLowLevel::ImportPublicKey: not a valid key to import!"},
        {"RSA private, flags 3", Vector("rsa-private-packed"),
         "StoredDataEncryptionLowLevel::ImportPublicKey: not a valid key to import!"},
        {"AES, flags 1", WithFlags(Vector("aes256-packed"), 1), nullptr},
        {"AES, flags 2", Vector("aes256-packed"),
         "StoredDataEncryptionLowLevel::ImportPublicKey: not a valid key to import!"},
        {"MAC", qvtesting::HexArray("08 00 01 00 01 00 07 00 AA"), "StoredDataKeyFactory::ImportKey: invalid keytype"},
        {"truncated", ByteArray(Vector("rsa-public-packed").Data(), 100),
         "StoredDataKey::GetKeyType: invalid key (header missmatch)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::int32_t code = 0;
        // The handle returned by a successful import is dropped at once, which releases the key
        // again; the count check after the loop relies on this.
        const std::string failure = CryptoFailure([&] { StoredDataKeyHandle::ImportPublicKey(c.packed); }, &code);
        if (c.text == nullptr)
        {
            EXPECT_EQ(failure, "no exception");
        }
        else
        {
            EXPECT_EQ(failure, c.text);
            EXPECT_EQ(code, CryptoException::kInvalidKey);
        }
    }
    // Refused or released, nothing stays behind.
    EXPECT_EQ(Store().GetKeyCount(), before);
}

// The notification road: a fresh data key encrypts in GCM, a manager's
// public key (imported) wraps it; the manager, here the peer and the private
// key's own cipher, unwraps the key and decrypts.
TEST(StoredDataKeyHandle, ExportedKeyUnwrapsAtThePeer)
{
    const StoredDataKeyHandle dataKey = StoredDataKeyHandle::GenerateKey();
    const StoredDataKeyHandle managerKey = StoredDataKeyHandle::ImportPublicKey(Vector("rsa-public-packed"));
    const ByteArray plain = ByteArray::FromString("session notification for the manager");
    const ByteArray encrypted = dataKey.Encrypt(plain, BlockCipherMode::GCM);
    // The text has 36 bytes, so 68 are expected. GCM's 12-byte nonce and 16-byte tag make up most
    // of the difference.
    EXPECT_EQ(encrypted.Size(), 4 + 12 + plain.Size() + 16);
    const ByteArray wrapped = dataKey.ExportWrapped(managerKey, BlockCipherMode::GCM);
    // An RSA ciphertext block is as long as the modulus, 4096 bits or 512 bytes, however short the
    // wrapped key is.
    ASSERT_EQ(wrapped.Size(), 512u);

    qvencrypt::RandomSource random;
    qvencrypt::CipherRSA unwrapper(std::make_shared<qvencrypt::CryptoKeyRSA>(Vector("rsa-private-packed"), random));
    const ByteArray packed = unwrapper.Decrypt(wrapped, random);
    ASSERT_EQ(packed.Size(), 40u);
    // The 40 bytes are an 8-byte header and a 32-byte key. The header reads 8, data length 32,
    // flags 2 and type 2, so the data key travels without the wrapping flag.
    EXPECT_EQ(qvtesting::ToHex(ByteArray(packed.Data(), 8)), "08 00 20 00 02 00 02 00");
    qvencrypt::CipherAESGCM gcm(std::make_shared<qvencrypt::CryptoKeyAES>(packed));
    EXPECT_EQ(gcm.Decrypt(encrypted, random), plain);

    // The peer's GCM request takes the bare key, so the 8 header bytes are skipped; CryptoKeyAES
    // above takes the packed form.
    const ByteArray key(packed.Data() + 8, 32);
    const auto answers =
        AskPeer({{"oaep-decrypt", Vector("rsa-private-packed"), wrapped}, {"gcm-decrypt", key, encrypted}});
    EXPECT_EQ(answers, (std::vector<std::string>{Ok(packed), Ok(plain)}));

    // Under an AES wrapping key the export takes the mode.
    const StoredDataKeyHandle aesWrapping =
        StoredDataKeyHandle::GenerateKey(StoredDataKeyHandle::Kind::kSymmetric, StoredDataKeyHandle::Use::kWrapping);
    // The same layout as for the encrypted text, now with the 40-byte packed key as content: 72
    // bytes in all.
    EXPECT_EQ(dataKey.ExportWrapped(aesWrapping, BlockCipherMode::GCM).Size(), 4 + 12 + 40 + 16u);
}

// One generated 4096-bit key pair (seconds): its public form is what the
// peer encrypts to, its private form what the peer decrypts with.
TEST(StoredDataKeyHandle, GeneratedKeyPairWorksWithThePeer)
{
    const StoredDataKeyHandle pair =
        StoredDataKeyHandle::GenerateKey(StoredDataKeyHandle::Kind::kAsymmetric, StoredDataKeyHandle::Use::kWrapping);
    const auto key = Store().GetKey(pair.GetId());
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->IsWrappingKey());
    // The pair carries the private flag, yet the public form packed below must not show it.
    EXPECT_TRUE(key->IsPrivate());
    EXPECT_EQ(key->GetKeySize(), 512u);
    const ByteArray publicPacked = key->PackPublicKey();
    // 529 is the outer header of 8, the inner header of 8, the modulus of 512 and one byte for the
    // exponent. The modulus therefore fills offsets 16 to 527, and the exponent is the last byte,
    // at 528.
    ASSERT_EQ(publicPacked.Size(), 529u);
    // Header: 8, data 521, flags 1 (wrapping, no private bit), type 1; inner
    // header 8, a = 512, b = 1, c = 0; e = 17 after the modulus.
    EXPECT_EQ(qvtesting::ToHex(ByteArray(publicPacked.Data(), 16)), "08 00 09 02 01 00 01 00 08 00 00 02 01 00 00 00");
    EXPECT_EQ(publicPacked.Data()[528], 17);

    // Data encrypted with it is refused: it is a wrapping key.
    std::int32_t code = 0;
    CryptoFailure([&] { pair.Encrypt(ByteArray::FromString("x"), BlockCipherMode::GCM); }, &code);
    EXPECT_EQ(code, CryptoException::kWrappingKeyUsed);

    const StoredDataKeyHandle dataKey = StoredDataKeyHandle::GenerateKey();
    const ByteArray wrapped = dataKey.ExportWrapped(pair, BlockCipherMode::CBC);
    EXPECT_EQ(wrapped.Size(), 512u);
    // 600 bytes do not fit into one 512-byte RSA block, so both sides must agree on how longer
    // data is split.
    const ByteArray plain = qvencrypt::GenerateRandomBytes(600);
    const auto answers = AskPeer({{"oaep-encrypt", publicPacked, plain}, {"oaep-decrypt", key->PackKey(), wrapped}});
    // Has to stop the test on failure, because the hex text is cut out after the three characters
    // of "ok ".
    ASSERT_EQ(answers[0].rfind("ok ", 0), 0u) << answers[0];
    qvencrypt::RandomSource random;
    qvencrypt::CipherRSA cipher(key);
    EXPECT_EQ(cipher.Decrypt(qvcryptotest::FromHex(answers[0].substr(3)), random), plain);
    // The opposite direction: what the peer unwraps must be the data key in its packed form,
    // header included.
    EXPECT_EQ(answers[1], Ok(Store().GetKey(dataKey.GetId())->PackKey()));
}

}  // namespace
