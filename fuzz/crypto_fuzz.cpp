// Received data meets the decryptions and the key imports: whatever the
// bytes, each entry point either returns or raises CryptoException. Any
// other exception, a crash, a sanitizer report or a hang is a fault.
//
// The first input byte picks the entry point, the rest is its input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "foundation/qvencrypt/CipherAESCBC.h"
#include "foundation/qvencrypt/CipherAESCCM.h"
#include "foundation/qvencrypt/CipherAESEAX.h"
#include "foundation/qvencrypt/CipherAESGCM.h"
#include "foundation/qvencrypt/CipherPassword.h"
#include "foundation/qvencrypt/CipherRSA.h"
#include "foundation/qvencrypt/CryptoException.h"
#include "foundation/qvencrypt/CryptoKeyAES.h"
#include "foundation/qvencrypt/CryptoKeyMAC.h"
#include "foundation/qvencrypt/CryptoKeyPassword.h"
#include "foundation/qvencrypt/CryptoKeyRSA.h"
#include "foundation/qvencrypt/RandomSource.h"
#include "foundation/qvencrypt/StoredDataKeyFactory.h"
#include "foundation/qvencrypt/StoredDataKeyHandle.h"

namespace
{

using qvstd::ByteArray;

std::shared_ptr<qvencrypt::ICryptoKey> AesKey()
{
    static const auto key = [] {
        qvencrypt::RandomSource random;
        return std::make_shared<qvencrypt::CryptoKeyAES>(false, random);
    }();
    return key;
}

// Small, so a run stays fast; the code path is the one of 4096 bits.
std::shared_ptr<qvencrypt::ICryptoKey> RsaKey()
{
    static const auto key = [] {
        qvencrypt::RandomSource random;
        return std::make_shared<qvencrypt::CryptoKeyRSA>(true, random, 1024);
    }();
    return key;
}

void Run(std::uint8_t selector, const ByteArray& input)
{
    qvencrypt::RandomSource random;
    switch (selector % 12)
    {
        case 0:
            qvencrypt::CipherAESGCM(AesKey()).Decrypt(input, random);
            break;
        case 1:
            qvencrypt::CipherAESCCM(AesKey()).Decrypt(input, random);
            break;
        case 2:
            qvencrypt::CipherAESEAX(AesKey()).Decrypt(input, random);
            break;
        case 3:
            qvencrypt::CipherAESCBC(AesKey()).Decrypt(input, random);
            break;
        case 4:
        {
            // The iteration count is the data's own; more than 255 only
            // slows the search down.
            ByteArray bounded(input.Data(), input.size());
            if (bounded.Size() >= 4)
            {
                bounded.Data()[3] = 0;
            }
            qvencrypt::CipherPassword(std::make_shared<qvencrypt::CryptoKeyPassword>("password"))
                .Decrypt(bounded, random);
            break;
        }
        case 5:
            qvencrypt::StoredDataKeyFactory::ImportKey(input);
            break;
        case 6:
            qvencrypt::CryptoKeyMAC{input};
            break;
        case 7:
            qvencrypt::CryptoKeyRSA(input, random);
            break;
        case 8:
            qvencrypt::CipherRSA(RsaKey()).Decrypt(input, random);
            break;
        case 9:
            qvencrypt::StoredDataKeyHandle::ImportPublicKey(input);
            break;
        case 10:
        {
            // A decrypting stream fed in two pieces.
            if (input.Size() < 12)
            {
                return;
            }
            auto stream = qvencrypt::CipherAESGCM(AesKey()).BeginDecryption(ByteArray(input.Data(), 12));
            const std::size_t half = (input.size() - 12) / 2;
            stream->Put(ByteArray(input.Data() + 12, half));
            stream->Put(ByteArray(input.Data() + 12 + half, input.size() - 12 - half));
            stream->Finish();
            break;
        }
        case 11:
        {
            // A packed key that imports is used as the peers would use it.
            auto key = qvencrypt::StoredDataKeyFactory::ImportKey(input);
            const ByteArray packed = key->PackKey();
            if (key->GetKeyType() == qvencrypt::KeyType::kAES)
            {
                qvencrypt::CipherAESGCM cipher(key);
                cipher.Decrypt(cipher.Encrypt(packed, random), random);
            }
            else
            {
                qvencrypt::CipherRSA(key).Encrypt(packed, random);
            }
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    try
    {
        Run(data[0], ByteArray(data + 1, size - 1));
    }
    catch (const qvencrypt::CryptoException&)
    {
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "unexpected exception: %s\n", error.what());
        std::abort();
    }
    return 0;
}
