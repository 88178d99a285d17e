#include "settings/qvsettings/CEncryption.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvsettings
{

CEncryption::CEncryption(const unsigned char* key, const unsigned char* iv) : m_key(key, kKeySize), m_iv(iv, kBlockSize)
{
}

std::optional<CEncryption> CEncryption::FromKeyFile(const std::string& path, std::string& whyNot)
{
    if (path.empty())
    {
        whyNot = "no key file configured";
        return std::nullopt;
    }
    int fd = -1;
    do
    {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        whyNot = std::string("cannot be opened: ") + std::strerror(errno);
        return std::nullopt;
    }
    struct stat info
    {
    };
    std::optional<CEncryption> result;
    CryptoPP::SecByteBlock blob(kMinimumBlobSize);
    if (::fstat(fd, &info) != 0)
    {
        whyNot = std::string("cannot be examined: ") + std::strerror(errno);
    }
    else if (!S_ISREG(info.st_mode))
    {
        whyNot = "is not a regular file";
    }
    else if (info.st_uid != 0 && info.st_uid != ::geteuid())
    {
        whyNot = "is not owned by root";
    }
    else if ((info.st_mode & 077) != 0)
    {
        whyNot = "is accessible by group or others";
    }
    else
    {
        std::size_t got = 0;
        while (got < blob.size())
        {
            const ssize_t n = ::read(fd, blob.data() + got, blob.size() - got);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got < kMinimumBlobSize)
        {
            whyNot = "is shorter than 32 bytes";
        }
        else
        {
            result.emplace(blob.data(), blob.data() + kKeySize);
        }
    }
    ::close(fd);
    return result;
}

qvstd::ByteArray CEncryption::EnCryptByteArray(const qvstd::ByteArray& plain) const
{
    if (plain.IsEmpty())
    {
        return {};
    }
    const std::size_t length = (plain.size() + kBlockSize - 1) / kBlockSize * kBlockSize;
    qvstd::ByteArray buffer(length, qvstd::ByteArray::ZeroFilled);
    std::memcpy(buffer.Data(), plain.Data(), plain.size());
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(m_key, m_key.size(), m_iv);
    cipher.ProcessData(buffer.Data(), buffer.Data(), length);
    return buffer;
}

qvstd::ByteArray CEncryption::DeCryptByteArray(const qvstd::ByteArray& encrypted) const
{
    if (encrypted.IsEmpty())
    {
        return {};
    }
    qvstd::ByteArray buffer(encrypted.Data(), encrypted.size());
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(m_key, m_key.size(), m_iv);
    cipher.ProcessData(buffer.Data(), buffer.Data(), buffer.size());
    return buffer;
}

}  // namespace qvsettings
