/*
 * Checks that encrypted values come back from the settings file as saved, under three schemes: a
 * built-in key read from a key file, a key derived from the value's name, and a cipher supplied
 * through a hook. The fixture gives each test a temporary folder with a usable key file, and each
 * call of Storage opens another storage object on the same settings file, so a test can save with
 * one and load with another. Several tests use the backend below to read or plant the stored hex
 * text. Damaged data or a missing key must give no value.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvencrypt/CipherAESCBC.h"
#include "foundation/qvencrypt/CryptoKeyAES.h"
#include "foundation/qvencrypt/EncryptionError.h"
#include "foundation/qvencrypt/RandomSource.h"
#include "foundation/testing/CapturingLogSink.h"
#include "settings/qvsettings/CEncryption.h"
#include "settings/qvsettings/PropertyTypeTable.h"
#include "settings/qvsettings/StorageEncrypted.h"
#include "settings/qvsettings/StorageEncrypter.h"
#include "settings/qvsettings/TextfileValueFormat.h"
#include "settings/tests/SettingsTestSupport.h"

namespace
{

using qvsettings::PropertyFlags;
using qvsettings::PropertyTypeTable;
using qvsettings::StorageEncryptionSettings;
using qvsettings::StorageTextfile;
using qvsettings::TextfileValueFormat;
using qvsettingstest::ReadFile;
using qvsettingstest::TempDir;
using qvsettingstest::WriteFile;
using qvstd::ByteArray;
using qvtesting::CapturingLogSink;
namespace Flag = qvsettings::PropertyFlag;

// The code goes into the upper 32 bits, so it is widened before the shift. As the tests use the
// codes, 0x80 is the built-in key, 0x100 the name key and 0x200 the external cipher, 0x40 a
// vector, and 0x02, 0x08 and 0x20 integers, strings and bytes: 0xc2 = 0x80 + 0x40 + 0x02 is an int
// vector under the built-in key.
constexpr PropertyFlags Code(std::uint32_t code)
{
    return static_cast<PropertyFlags>(code) << 32 | Flag::ScopeMachine;
}

ByteArray TextBytes(const std::string& text)
{
    return ByteArray::FromString(text);
}

// A key blob as an installation would carry it: 148 bytes, the first 32
// being the key and the IV.
std::string WriteKeyFile(const std::string& path, mode_t mode = 0600, std::size_t size = 148)
{
    std::string blob;
    for (std::size_t i = 0; i < size; ++i)
    {
        // The bytes run 11, 48, 85 and so on, the same in each call, so two key files of one size
        // hold the same key.
        blob += static_cast<char>((i * 37 + 11) & 0xff);
    }
    WriteFile(path, blob);
    ::chmod(path.c_str(), mode);
    return blob;
}

StorageEncryptionSettings WithKeyFile(const std::string& path)
{
    StorageEncryptionSettings settings;
    settings.builtInKeyFile = path;
    return settings;
}

// XOR with 0x5a: enough to show that the external hook is used.
class XorCipher : public qvsettings::IExternalCipher
{
public:
    std::optional<ByteArray> Encrypt(const ByteArray& plain) override { return Flip(plain); }
    std::optional<ByteArray> Decrypt(const ByteArray& encrypted) override { return Flip(encrypted); }

private:
    // XOR undoes itself, so one function serves both directions: 61 (the letter a) becomes 3b, and
    // 3b becomes 61 again.
    static ByteArray Flip(const ByteArray& in)
    {
        std::string out = in.ToString();
        for (char& c : out)
        {
            c = static_cast<char>(c ^ 0x5a);
        }
        return ByteArray::FromString(out);
    }
};

class EncryptedValuesTest : public ::testing::Test
{
protected:
    void SetUp() override { WriteKeyFile(m_keyFile); }

    std::shared_ptr<StorageTextfile> Storage(StorageEncryptionSettings encryption)
    {
        return qvsettingstest::MakeStorage(m_path, StorageTextfile::ModeReadWrite, L"Prefix\\",
                                           qvsettingstest::kPrivateKind, std::move(encryption));
    }
    std::shared_ptr<StorageTextfile> Storage() { return Storage(WithKeyFile(m_keyFile)); }

    // The stored text of a name (with the prefix).
    std::string StoredText(const std::wstring& name)
    {
        // The backend is below the encryption, so this is the hex text of the ciphertext, not the
        // value.
        return Storage()->GetBackend()->GetValue(L"Prefix\\" + name).first;
    }

    // Has to be declared first: members are initialised in this order, and the two paths are built
    // from it.
    TempDir m_dir;
    const std::string m_path = m_dir / "settings.conf";
    const std::string m_keyFile = m_dir / "settings.key";
};

// Names in the file end at a blank.
std::wstring KeyOf(const char* description)
{
    std::wstring key = qvstd::Utf8ToWide(description);
    std::replace(key.begin(), key.end(), L' ', L'_');
    return key;
}

TEST_F(EncryptedValuesTest, EveryTypeRoundTripsUnderEachScheme)
{
    const std::string sixteen = "0123456789abcdef";
    struct Case
    {
        const char* name;
        std::uint32_t code;
        PropertyValue value;
    };
    // The built-in scheme keeps no length for byte arrays, so its case has 32 bytes, two whole AES
    // blocks, which need no fill. The name-key scheme pads in a way that can be undone, so 3 bytes
    // and even none come back exactly.
    const Case cases[] = {
        {"built-in string", 0x88, L"p\u00e4ssw\u00f6rd \U0001F511"},
        {"built-in empty string", 0x88, L""},
        {"name-key string", 0x108, L"p\u00e4ssw\u00f6rd"},
        {"built-in bytes, whole blocks", 0xa0, TextBytes(sixteen + sixteen)},
        {"name-key bytes", 0x120, TextBytes("\x01\x02\x03")},
        {"name-key empty bytes", 0x120, ByteArray()},
        {"built-in int vector", 0xc2, std::vector<std::int32_t>{1, -2, 2147483647}},
        {"name-key int vector", 0x142, std::vector<std::int32_t>{}},
        {"built-in string vector", 0xc8, std::vector<std::wstring>{L"abc", L"", L"\u00fc"}},
        {"name-key string vector", 0x148, std::vector<std::wstring>{L"abc", L"", L"d e"}},
        {"name-key empty string vector", 0x148, std::vector<std::wstring>{}},
        {"name-key bytes vector", 0x160, std::vector<ByteArray>{TextBytes("x"), ByteArray(), TextBytes(sixteen)}},
    };
    {
        auto storage = Storage();
        for (const auto& c : cases)
        {
            ASSERT_EQ(PropertyTypeTable::SaveResult::Saved,
                      PropertyTypeTable::Save(*storage, KeyOf(c.name), c.value, Code(c.code)))
                << c.name;
        }
    }
    auto storage = Storage();
    for (const auto& c : cases)
    {
        const auto loaded = PropertyTypeTable::Load(*storage, KeyOf(c.name), Code(c.code));
        ASSERT_TRUE(loaded.has_value()) << c.name;
        EXPECT_EQ(c.value, *loaded) << c.name;
    }
    // Every encrypted value stands in the file as a "[bin  ]" line.
    const std::string text = ReadFile(m_path);
    EXPECT_NE(std::string::npos, text.find("[bin  ] Prefix\\built-in_string = ")) << text;
    // The mark is taken out before this search, since it is not one of the saved values and must
    // not count as an unencrypted string.
    EXPECT_EQ(std::string::npos, qvsettingstest::WithoutMark(text).find("[strng]")) << text;
}

TEST_F(EncryptedValuesTest, BuiltInByteArraysKeepTheirZeroFill)
{
    Storage()->SaveCryptedByteArray(L"Short", TextBytes("12345"), Code(0xa0));
    const auto loaded = Storage()->LoadCryptedByteArray(L"Short", Code(0xa0));
    ASSERT_TRUE(loaded.has_value());
    // 5 bytes are filled to one block of 16 with 11 zeros, and the zeros stay, since nothing
    // stored tells fill from data.
    EXPECT_EQ(TextBytes(std::string("12345") + std::string(11, '\0')), *loaded);
}

TEST_F(EncryptedValuesTest, StoredSizesAndPlainForms)
{
    auto storage = Storage();
    storage->SaveCryptedString(L"BuiltIn", L"abc", Code(0x88));
    const std::string builtIn = StoredText(L"BuiltIn");
    // Three bytes of UTF-8 mark and three of text are filled to 16, which is 32 hex digits.
    ASSERT_EQ(32u, builtIn.size());
    // The string ReadFile returns is gone after this statement, so the bytes are copied into a
    // block of their own: key at 0, IV at 16.
    const auto blob = CryptoPP::SecByteBlock(reinterpret_cast<const unsigned char*>(ReadFile(m_keyFile).data()), 32);
    const qvsettings::CEncryption scheme(blob.data(), blob.data() + 16);
    // The literal is split before abc because these letters are hex digits too and would be read
    // as part of the escape for BF.
    EXPECT_EQ(TextBytes(std::string("\xEF\xBB\xBF"
                                    "abc") +
                        std::string(10, '\0')),
              scheme.DeCryptByteArray(TextfileValueFormat::HexToBytes(builtIn)));

    storage->SaveCryptedString(L"NameKey", L"abc", Code(0x108));
    const std::string first = StoredText(L"NameKey");
    // 16 bytes of IV and one padded block of 16 give 32 bytes, so 64 digits.
    EXPECT_EQ(64u, first.size());
    storage->SaveCryptedString(L"NameKey", L"abc", Code(0x108));
    EXPECT_NE(first, StoredText(L"NameKey")) << "a fresh IV for every encryption";
    EXPECT_EQ(std::optional<std::wstring>(L"abc"), storage->LoadCryptedString(L"NameKey", Code(0x108)));

    storage->SaveCryptedIntVector(L"IntsBuiltIn", {1, 2, 3}, Code(0xc2));
    storage->SaveCryptedIntVector(L"IntsNameKey", {1, 2, 3}, Code(0x142));
    // A count of 4 bytes and three ints of 4 fill one block exactly: 16 bytes, 32 digits. The
    // name-key form adds the IV and, as PKCS#7 pads even a full block, one more block: 48 bytes,
    // 96 digits.
    EXPECT_EQ(32u, StoredText(L"IntsBuiltIn").size());
    EXPECT_EQ(96u, StoredText(L"IntsNameKey").size());
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 3}), storage->LoadCryptedIntVector(L"IntsBuiltIn", Code(0xc2)));

    // The name key is the name without the storage's prefix.
    EXPECT_EQ(qvsettings::StorageEncrypter::HashStorageKey(L"NameKey").size(), 32u);
    EXPECT_NE(qvsettings::StorageEncrypter::HashStorageKey(L"NameKey"),
              qvsettings::StorageEncrypter::HashStorageKey(L"Prefix\\NameKey"));
}

TEST_F(EncryptedValuesTest, DamagedValuesReadAsNoValue)
{
    auto storage = Storage();
    auto backend = storage->GetBackend();
    // Writes straight to the backend, so damaged hex can stand where an encrypted value would.
    // Binary is the type such values have in the file.
    auto store = [&](const std::wstring& name, const std::string& hex) {
        backend->SetValue(L"Prefix\\" + name, hex, Flag::TypeBinary);
    };

    // Name-key "abc" (3 plain bytes): one block whose last padding byte is
    // 13. Flipping the IV's last byte by 13 makes it 0, which no padding is.
    storage->SaveCryptedByteArray(L"BadPadding", TextBytes("abc"), Code(0x120));
    std::string hex = StoredText(L"BadPadding");
    const auto bytes = TextfileValueFormat::HexToBytes(hex);
    std::string raw = bytes.ToString();
    // The stored bytes begin with the IV, and CBC XORs it into the first decrypted block. Changing
    // byte 15 therefore changes just the padding byte, and the abc before it stays whole.
    raw[15] = static_cast<char>(raw[15] ^ 13);
    store(L"BadPadding", TextfileValueFormat::BytesToHex(TextBytes(raw)));

    // Built-in int vector claiming 5 elements but holding 3.
    const auto blob = ReadFile(m_keyFile);
    const qvsettings::CEncryption scheme(reinterpret_cast<const unsigned char*>(blob.data()),
                                         reinterpret_cast<const unsigned char*>(blob.data()) + 16);
    auto inconsistent = qvsettings::StorageEncrypted::IntVectorToPlainBytes({1, 2, 3});
    // The plain form is four little-endian ints, 3, 1, 2, 3, and byte 0 is the low byte of the
    // count. It is encrypted correctly afterwards, so decryption succeeds and only the check of
    // the count against the size can refuse it.
    inconsistent.Data()[0] = 5;
    store(L"Inconsistent", TextfileValueFormat::BytesToHex(scheme.EnCryptByteArray(inconsistent)));

    store(L"TenBytes", "00112233445566778899");                  // not a multiple of 16
    store(L"ShortNameKey", "00112233445566778899aabbccddeeff");  // IV only

    storage->SaveCryptedStringVector(L"List", {L"a", L"b"}, Code(0x148));
    const std::string list = StoredText(L"List");
    // Two hex digits are one byte, so the last element's ciphertext is no whole number of blocks.
    // The first element is still good, yet the load must give no value at all instead of a shorter
    // list.
    store(L"List", list.substr(0, list.size() - 2));  // last element cut short

    struct Case
    {
        const char* name;
        std::function<bool()> noValue;
        const wchar_t* logLine;
    };
    // BadPadding was saved as bytes and is loaded as a string: both use the same name key, and
    // decryption fails before the type matters. For the absent value the null log line leaves the
    // log unchecked.
    const Case cases[] = {
        {"padding error under the name key",
         [&] { return !storage->LoadCryptedString(L"BadPadding", Code(0x108)).has_value(); },
         L"StorageEncrypter::DecryptWithPadding exception: StoredDataCipherAES: Invalid Ciphertext, error: "},
        {"inconsistent int vector",
         [&] { return !storage->LoadCryptedIntVector(L"Inconsistent", Code(0xc2)).has_value(); },
         L"StorageEncrypted::LoadCryptedIntVector(): inconsistent data"},
        {"built-in value of 10 bytes",
         [&] { return !storage->LoadCryptedByteArray(L"TenBytes", Code(0xa0)).has_value(); },
         L"StorageEncrypted::LoadCryptedByteArray: DecryptByteArray() exception: "
         L"StorageEncrypter::DecryptWithoutPadding(): invalid length"},
        {"name-key value without ciphertext",
         [&] { return !storage->LoadCryptedByteArray(L"ShortNameKey", Code(0x120)).has_value(); },
         L"DecryptByteArrayWithPadding: Invalid Ciphertext, ciphertext too short"},
        {"string vector with a damaged element",
         [&] { return !storage->LoadCryptedStringVector(L"List", Code(0x148)).has_value(); },
         L"StorageEncrypted::LoadCryptedStringVector(): DecryptByteArray(): "},
        {"absent value", [&] { return !storage->LoadCryptedString(L"Absent", Code(0x108)).has_value(); }, nullptr},
    };
    for (const auto& c : cases)
    {
        CapturingLogSink sink;
        EXPECT_TRUE(c.noValue()) << c.name;
        if (c.logLine != nullptr)
        {
            EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, c.logLine)) << c.name << "\n" << sink.Dump();
        }
    }
}

TEST_F(EncryptedValuesTest, SecretsNeverReachTheLog)
{
    CapturingLogSink sink;
    const std::wstring secret = L"hunter2-very-secret";
    auto storage = Storage();
    storage->SaveCryptedString(L"Password", secret, Code(0x108));
    // The saves also cover ways in which a value cannot be stored: this storage has no external
    // cipher, and the one below has no key file. What is logged then must not contain the value
    // either.
    storage->SaveCryptedString(L"External", secret, Code(0x208));
    storage->SaveCryptedStringVector(L"Vector", {secret}, Code(0x148));
    auto noKey = Storage(WithKeyFile(m_dir / "missing.key"));
    noKey->SaveCryptedString(L"BuiltIn", secret, Code(0x88));
    storage->LoadCryptedString(L"Password", Code(0x88));  // wrong scheme: garbage, no value
    EXPECT_GT(sink.Size(), 0u);
    for (const auto& line : sink.Texts())
    {
        EXPECT_EQ(std::wstring::npos, line.find(secret)) << qvstd::WideToUtf8(line);
    }
    EXPECT_EQ(std::string::npos, ReadFile(m_path).find("hunter2"));
}

TEST_F(EncryptedValuesTest, UnusableKeyFileTurnsTheBuiltInSchemeOff)
{
    // A value written while the key file was fine.
    Storage()->SaveCryptedString(L"Written", L"abc", Code(0x88));

    struct Case
    {
        const char* name;
        std::function<std::string(const std::string& dir)> makeKeyFile;
        const wchar_t* reason;
    };
    const Case cases[] = {
        {"missing", [](const std::string& d) { return d + "/missing.key"; }, L"cannot be opened"},
        {"readable by others",
         [](const std::string& d) {
             WriteKeyFile(d + "/open.key", 0644);
             return d + "/open.key";
         },
         L"is accessible by group or others"},
        {"too short",
         [](const std::string& d) {
             WriteKeyFile(d + "/short.key", 0600, 31);
             return d + "/short.key";
         },
         L"is shorter than 32 bytes"},
        {"a symbolic link",
         [this](const std::string& d) {
             ::symlink(m_keyFile.c_str(), (d + "/link.key").c_str());
             // The link points to a good key file, so what is refused is the link itself.
             return d + "/link.key";
         },
         L"cannot be opened"},
        {"not owned by root",
         [](const std::string& d) {
             WriteKeyFile(d + "/foreign.key");
             if (::geteuid() == 0 && ::chown((d + "/foreign.key").c_str(), qvsettingstest::kNobody, 0) != 0)
             {
                 return std::string();
             }
             return d + "/foreign.key";
         },
         L"is not owned by root"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (::geteuid() != 0 && std::string(c.name) == "not owned by root")
        {
            continue;  // only root can give a file away
        }
        CapturingLogSink sink;
        const std::string keyFile = c.makeKeyFile(m_dir.Path());
        auto storage = Storage(WithKeyFile(keyFile));
        storage->SaveCryptedString(L"New", L"abc", Code(0x88));
        storage->SaveCryptedIntVector(L"NewInts", {1}, Code(0xc2));
        // Without the key the value is not written at all, neither in plain text nor under another
        // scheme.
        EXPECT_FALSE(storage->HasValue(L"New"));
        EXPECT_FALSE(storage->HasValue(L"NewInts"));
        EXPECT_EQ(std::nullopt, storage->LoadCryptedString(L"Written", Code(0x88)));
        EXPECT_EQ(std::nullopt, Storage(WithKeyFile(keyFile))->LoadCryptedString(L"Written", Code(0x88)));
        // The name-key scheme does not depend on the key file.
        storage->SaveCryptedString(L"NameKey", L"abc", Code(0x108));
        EXPECT_EQ(std::optional<std::wstring>(L"abc"), storage->LoadCryptedString(L"NameKey", Code(0x108)));
        // Exactly one line is expected, although two storages with this key file and four built-in
        // saves and loads were made while the sink listened.
        EXPECT_EQ(1u, sink.Count(L"StorageEncrypter: key file '" + qvstd::Utf8ToWide(keyFile) + L"' " + c.reason))
            << sink.Dump();
    }
    // With an empty path the scheme is off as well.
    auto off = Storage(qvsettingstest::NoBuiltInKey());
    EXPECT_EQ(std::nullopt, off->LoadCryptedString(L"Written", Code(0x88)));
}

TEST_F(EncryptedValuesTest, ExternalCipherIsUsedOnlyWhenTheHookGivesOne)
{
    auto storage = Storage();
    storage->SaveExternalCryptedString(L"Ext", L"abc", Code(0x208));
    storage->SaveExternalCryptedBinaryVector(L"ExtList", {TextBytes("a")}, Code(0x260));
    storage->SaveCryptedByteArray(L"ExtBytes", TextBytes("a"), Code(0x220));
    EXPECT_FALSE(storage->HasValue(L"Ext"));
    EXPECT_FALSE(storage->HasValue(L"ExtList"));
    EXPECT_FALSE(storage->HasValue(L"ExtBytes"));

    StorageEncryptionSettings withHook = WithKeyFile(m_keyFile);
    withHook.externalCipherFactory = [] { return std::make_shared<XorCipher>(); };
    auto hooked = Storage(withHook);
    hooked->SaveExternalCryptedString(L"Ext", L"abc", Code(0x208));
    hooked->SaveExternalCryptedBinaryVector(L"ExtList", {TextBytes("a"), TextBytes("bc")}, Code(0x260));
    // 4-byte little-endian units, XORed.
    EXPECT_EQ("3b5a5a5a385a5a5a395a5a5a", StoredText(L"Ext"));
    EXPECT_EQ(std::optional<std::wstring>(L"abc"), hooked->LoadExternalCryptedString(L"Ext", Code(0x208)));
    EXPECT_EQ((std::vector<ByteArray>{TextBytes("a"), TextBytes("bc")}),
              hooked->LoadExternalCryptedBinaryVector(L"ExtList", Code(0x260)));
    // Without the hook the stored values give nothing.
    EXPECT_EQ(std::nullopt, storage->LoadExternalCryptedString(L"Ext", Code(0x208)));
    // This storage was made without the hook and still has none: the cipher belongs to the
    // settings of each storage.
    EXPECT_EQ(std::nullopt, storage->LoadExternalCryptedBinaryVector(L"ExtList", Code(0x260)));
}

TEST(EncryptedStringFormTest, OlderFormIsReadAsFourByteUnits)
{
    struct Case
    {
        std::string bytes;
        std::wstring text;
    };
    // Bytes that start with the mark EF BB BF are UTF-8 up to the first zero; others are 4-byte
    // units. 12 bytes are a, b and a zero unit, which gives ab; 3 bytes do not fill a unit, so the
    // text is empty. The lengths are spelled out because a string made from a literal alone would
    // end at its first zero byte.
    const Case cases[] = {
        {std::string("a\0\0\0b\0\0\0\0\0\0\0", 12), L"ab"},
        {std::string("a\0\0\0b\0\0\0", 8), L"a"},  // the last unit is taken for the terminator
        {std::string("abc", 3), L""},
        {std::string(), L""},
        {std::string("\xEF\xBB\xBF"
                     "x\0zz",
                     7),
         L"x"},
        {std::string("\xEF\xBB\xBF"
                     "xy",
                     5),
         L"xy"},  // no terminator: to the end
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.text, qvsettings::StorageEncrypted::PlainBytesToString(TextBytes(c.bytes)));
    }
}

// The name-key scheme's bytes are the CBC format of the encryption
// wrappers (vector first, PKCS#7), so each side reads the other's; its
// failures are qvencrypt::EncryptionError, error code 5.
TEST(NameKeyCipherTest, SharesTheWrappersFormatAndRaisesEncryptionError)
{
    const ByteArray key = qvsettings::StorageEncrypter::HashStorageKey(L"Password");
    ByteArray packed = ByteArray::FromString(std::string("\x08\x00\x20\x00\x02\x00\x02\x00", 8));
    packed.Append(key);
    qvencrypt::CipherAESCBC wrapper(std::make_shared<qvencrypt::CryptoKeyAES>(packed));
    qvencrypt::RandomSource random;
    const ByteArray plain = TextBytes("secret value");

    const ByteArray fromSettings = qvsettings::StorageEncrypter::EncryptByteArrayWithPadding(plain, key);
    // 12 bytes of text get 4 of padding, and the IV adds 16 in front: 32 in all.
    EXPECT_EQ(fromSettings.size(), 32u);
    // Each side decrypts what the other encrypted, so a change of format on one side alone is
    // noticed.
    EXPECT_EQ(wrapper.Decrypt(fromSettings, random), plain);
    EXPECT_EQ(qvsettings::StorageEncrypter::DecryptByteArrayWithPadding(wrapper.Encrypt(plain, random), key), plain);

    ByteArray damaged(fromSettings.Data(), fromSettings.size());
    // The vector's last byte turns the padding byte 04 into 5E: always refused.
    damaged.Data()[15] ^= 0x5a;
    const ByteArray tooShort(fromSettings.Data(), 16);
    const ByteArray* const inputs[] = {&damaged, &tooShort};
    for (const ByteArray* input : inputs)
    {
        try
        {
            qvsettings::StorageEncrypter::DecryptByteArrayWithPadding(*input, key);
            // Reached only if nothing was thrown; the loop goes on, so both inputs are tried. An
            // exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "no exception for " << input->size() << " bytes";
        }
        catch (const qvencrypt::EncryptionError& error)
        {
            EXPECT_EQ(error.GetErrorCode(), 5);
        }
    }
}

}  // namespace
