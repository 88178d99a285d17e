// The encryption wrappers against Crypto++ called directly on the same
// buffers. AES-GCM encryption and decryption (format N: nonce length, nonce,
// ciphertext, tag) should stay within 10% of the library: the wrapper adds
// one allocation, the header and the keying per call, as the direct form
// keys per call too. Then the operations of the managed-device and
// notification paths: unwrapping one AES key with RSA-OAEP (4096 bits), and
// importing a manager's public key, first (thorough validation) and again
// (validation remembered).

#include <cstdint>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>

#include "foundation/qvencrypt/CipherAESGCM.h"
#include "foundation/qvencrypt/CipherRSA.h"
#include "foundation/qvencrypt/CryptoKeyAES.h"
#include "foundation/qvencrypt/CryptoKeyRSA.h"
#include "foundation/qvencrypt/RandomBytes.h"
#include "foundation/qvencrypt/RandomSource.h"
#include "foundation/qvencrypt/StoredDataKey.h"
#include "foundation/qvencrypt/StoredDataKeyHandle.h"

namespace
{

using qvstd::ByteArray;

// Nonce and tag sizes in bytes. Together with the 4-byte nonce length they make a message 32 bytes
// longer than its plaintext, and the direct benchmarks compute their offsets from them.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// The key is created at the first call and then shared, so the wrapper and the direct form work
// with the same key and its creation is paid once.
std::shared_ptr<qvencrypt::CryptoKeyAES> AesKey()
{
    static const auto key = [] {
        qvencrypt::RandomSource random;
        return std::make_shared<qvencrypt::CryptoKeyAES>(false, random);
    }();
    return key;
}

// Generating a 4096-bit key is slow, so it happens once per process, at the first call. Callers
// reach this function before their timed loop or while timing is paused, which keeps the
// generation out of the results.
const qvencrypt::CryptoKeyRSA& RsaKey()
{
    static const auto key = [] {
        qvencrypt::RandomSource random;
        return std::make_shared<qvencrypt::CryptoKeyRSA>(true, random, 4096);
    }();
    return *key;
}

void GcmEncryptWrapper(benchmark::State& state)
{
    const ByteArray plain = qvencrypt::GenerateRandomBytes(static_cast<std::uint64_t>(state.range(0)));
    qvencrypt::CipherAESGCM cipher(AesKey());
    qvencrypt::RandomSource random;
    for (auto _ : state)
    {
        // The result is a new array in each iteration, so its allocation is part of the measured
        // time.
        ByteArray output = cipher.Encrypt(plain, random);
        benchmark::DoNotOptimize(output.Data());
    }
    // Throughput counts plaintext bytes only, not the 32 bytes of header and tag.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void GcmEncryptDirect(benchmark::State& state)
{
    const ByteArray plain = qvencrypt::GenerateRandomBytes(static_cast<std::uint64_t>(state.range(0)));
    const auto& key = AesKey()->GetKeyBytes();
    qvencrypt::RandomSource random;
    // The generator is created once, outside the loop, so that only drawing the nonce is timed.
    auto generator = random.CreateGenerator();
    // One buffer for all iterations, laid out like the wrapper's output: 1,024 bytes of plaintext
    // need 4 + 12 + 1,024 + 16 = 1,056. The nonce length in the first 4 bytes isn't written here.
    std::vector<std::uint8_t> output(4 + kNonce + plain.size() + kTag);
    for (auto _ : state)
    {
        std::uint8_t* nonce = output.data() + 4;
        // A fresh nonce for each message, because GCM loses its protection when a nonce repeats
        // under the same key.
        generator->GenerateBlock(nonce, kNonce);
        // Constructed inside the loop so that the key schedule and the GCM tables are set up for
        // each message, as in the wrapper.
        CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>::Encryption gcm;
        gcm.SetKeyWithIV(key.data(), key.size(), nonce, kNonce);
        std::uint8_t* body = nonce + kNonce;
        // The ciphertext goes right after the nonce and the tag right after the ciphertext. The
        // null pointer with length 0 means that there is no additional authenticated data.
        gcm.EncryptAndAuthenticate(body, body + plain.size(), kTag, nonce, kNonce, nullptr, 0, plain.Data(),
                                   plain.size());
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void GcmDecryptWrapper(benchmark::State& state)
{
    qvencrypt::CipherAESGCM cipher(AesKey());
    qvencrypt::RandomSource random;
    // Encrypted once before the loop, so only decryption is timed.
    const ByteArray encrypted =
        cipher.Encrypt(qvencrypt::GenerateRandomBytes(static_cast<std::uint64_t>(state.range(0))), random);
    for (auto _ : state)
    {
        ByteArray plain = cipher.Decrypt(encrypted, random);
        benchmark::DoNotOptimize(plain.Data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void GcmDecryptDirect(benchmark::State& state)
{
    qvencrypt::CipherAESGCM cipher(AesKey());
    qvencrypt::RandomSource random;
    // The input comes from the wrapper, so the offsets below depend on its format: for 1,024 bytes
    // the nonce is at 4, the ciphertext at 16 and the tag at 1,040.
    const ByteArray encrypted =
        cipher.Encrypt(qvencrypt::GenerateRandomBytes(static_cast<std::uint64_t>(state.range(0))), random);
    const auto& key = AesKey()->GetKeyBytes();
    const std::size_t length = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> plain(length);
    for (auto _ : state)
    {
        const std::uint8_t* nonce = encrypted.Data() + 4;
        CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>::Decryption gcm;
        gcm.SetKeyWithIV(key.data(), key.size(), nonce, kNonce);
        // The tag is verified as part of the call, and the plaintext goes into a buffer allocated
        // before the loop, so no allocation is timed here.
        const bool ok = gcm.DecryptAndVerify(plain.data(), nonce + kNonce + length, kTag, nonce, kNonce, nullptr, 0,
                                             nonce + kNonce, length);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A managed-device packet's key: a packed 32-byte AES key in one OAEP block.
void RsaOaepUnwrapAesKey(benchmark::State& state)
{
    qvencrypt::RandomSource random;
    // The cipher takes a shared pointer while RsaKey returns a reference, so the key is copied
    // once, outside the loop.
    const auto key = std::make_shared<qvencrypt::CryptoKeyRSA>(RsaKey());
    qvencrypt::CipherRSA cipher(key);
    // Wrapped once; each iteration unwraps this same block with the private key.
    const ByteArray wrapped = cipher.Encrypt(AesKey()->PackKey(), random);
    for (auto _ : state)
    {
        ByteArray packed = cipher.Decrypt(wrapped, random);
        benchmark::DoNotOptimize(packed.Data());
    }
}

// The manager's public key as a notification imports it: flags 1. `exponent`
// makes distinct keys (every odd exponent passes the public check).
ByteArray PackedPublicKey(std::uint32_t exponent)
{
    const ByteArray packed = RsaKey().PackPublicKey();
    const std::size_t modulusLength = RsaKey().GetKeySize();
    // An 8-byte header of four little-endian 16-bit fields, then the modulus, then a 3-byte
    // exponent. With the 512-byte modulus of a 4096-bit key that makes 523 bytes.
    std::vector<std::uint8_t> data(8 + modulusLength + 3);
    qvencrypt::WriteUInt16LE(data.data(), 8);
    qvencrypt::WriteUInt16LE(data.data() + 2, static_cast<std::uint16_t>(modulusLength));
    qvencrypt::WriteUInt16LE(data.data() + 4, 3);
    qvencrypt::WriteUInt16LE(data.data() + 6, 0);
    // The modulus is taken from the real key, where it starts 16 bytes into the packed form; only
    // the exponent is replaced.
    std::memcpy(data.data() + 8, packed.Data() + 16, modulusLength);
    // Most significant byte first: 65537 is stored as 1, 0, 1. Only the low 24 bits are kept, so
    // the exponent must stay below 16,777,216.
    data[8 + modulusLength] = static_cast<std::uint8_t>(exponent >> 16);
    data[9 + modulusLength] = static_cast<std::uint8_t>(exponent >> 8);
    data[10 + modulusLength] = static_cast<std::uint8_t>(exponent);
    return qvencrypt::StoredDataKey::Pack(qvencrypt::KeyType::kRSA, false, true, data.data(), data.size());
}

void PublicKeyImportFirst(benchmark::State& state)
{
    std::uint32_t exponent = 65537;
    for (auto _ : state)
    {
        state.PauseTiming();
        // The step comes before the use, so the first key has exponent 65539 and the next 65541.
        // Steps of two keep the exponent odd and make the keys within one run differ. Packing
        // happens while timing is paused, so only the import is measured.
        const ByteArray packed = PackedPublicKey(exponent += 2);
        state.ResumeTiming();
        auto handle = qvencrypt::StoredDataKeyHandle::ImportPublicKey(packed);
        benchmark::DoNotOptimize(handle.GetId());
    }
}

void PublicKeyImportCached(benchmark::State& state)
{
    const ByteArray packed = PackedPublicKey(65537);
    // An untimed import first, so that the loop meets a key whose validation is already
    // remembered.
    qvencrypt::StoredDataKeyHandle::ImportPublicKey(packed);
    for (auto _ : state)
    {
        auto handle = qvencrypt::StoredDataKeyHandle::ImportPublicKey(packed);
        benchmark::DoNotOptimize(handle.GetId());
    }
}

// One notification: fresh data key, GCM, import, wrap.
void NotificationEncryption(benchmark::State& state)
{
    const ByteArray packed = PackedPublicKey(65537);
    const ByteArray notification = qvencrypt::GenerateRandomBytes(300);
    for (auto _ : state)
    {
        // A new data key for each notification, so its generation is part of the cost.
        const auto dataKey = qvencrypt::StoredDataKeyHandle::GenerateKey();
        ByteArray encrypted = dataKey.Encrypt(notification, qvencrypt::BlockCipherMode::GCM);
        // The packed key is the same in each iteration, so after the first one the import is of
        // the remembered kind.
        const auto managerKey = qvencrypt::StoredDataKeyHandle::ImportPublicKey(packed);
        ByteArray wrapped = dataKey.ExportWrapped(managerKey, qvencrypt::BlockCipherMode::GCM);
        benchmark::DoNotOptimize(encrypted.Data());
        benchmark::DoNotOptimize(wrapped.Data());
    }
}

}  // namespace

// The same three sizes, 1 KiB, 64 KiB and 1 MiB, for all four GCM benchmarks, so wrapper and
// direct form compare line by line. The fixed cost per call shows most at 1 KiB, the cipher's own
// speed at 1 MiB.
BENCHMARK(GcmEncryptWrapper)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(GcmEncryptDirect)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(GcmDecryptWrapper)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(GcmDecryptDirect)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(RsaOaepUnwrapAesKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(PublicKeyImportFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(PublicKeyImportCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(NotificationEncryption)->Unit(benchmark::kMicrosecond);
