/*
 * Gives the encryption tests fixed vectors and live answers from an independent implementation.
 * Vectors are parsed once, on first use, and looked up by name through Vector. To have its own
 * output checked, a test collects PeerRequest records, hands them to AskPeer as one batch and
 * compares each answer line, for instance with the text that Ok builds. FakeKey and CryptoFailure
 * serve the checks of refusals: one supplies a key of a chosen type, the other turns a thrown
 * exception into text to compare. The build must define QV_TEST_DATA_DIR, the root of the data
 * files.
 */
#pragma once

// Fixtures for the encryption tests: the vectors that the independent peer
// (tests/data/crypto/crypto_peer.py over python3-cryptography) made, and
// the peer itself, run once per request batch, to decrypt what the code
// under test encrypted.

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "foundation/qvencrypt/CryptoException.h"
#include "foundation/qvencrypt/ICryptoKey.h"
#include "foundation/qvstd/ByteArray.h"
#include "foundation/testing/HexBytes.h"

namespace qvcryptotest
{

inline std::string DataPath(const std::string& name)
{
    return std::string(QV_TEST_DATA_DIR) + "/crypto/" + name;
}

inline std::string Hex(const qvstd::ByteArray& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes)
    {
        // High half first: byte 0x3f gives 3 and then 15, so "3f". The unsigned loop variable
        // keeps both indexes within 0 to 15.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

inline qvstd::ByteArray FromHex(const std::string& hex)
{
    return qvtesting::HexArray(hex);
}

// name -> bytes, from "name hex" lines.
inline const std::map<std::string, qvstd::ByteArray>& Vectors()
{
    // The static is filled by the first call, and other threads wait for it. If the lambda throws,
    // it stays unset and the next call loads again.
    static const std::map<std::string, qvstd::ByteArray> vectors = [] {
        std::map<std::string, qvstd::ByteArray> loaded;
        std::ifstream file(DataPath("vectors.txt"));
        std::string line;
        while (std::getline(file, line))
        {
            // The split is at the first blank; lines without one are skipped, and a repeated name
            // keeps its last value.
            const auto blank = line.find(' ');
            if (blank == std::string::npos)
            {
                continue;
            }
            loaded[line.substr(0, blank)] = FromHex(line.substr(blank + 1));
        }
        // A file that cannot be opened yields no lines, so a wrong data path ends here too.
        if (loaded.empty())
        {
            throw std::runtime_error("no vectors in " + DataPath("vectors.txt"));
        }
        return loaded;
    }();
    return vectors;
}

inline const qvstd::ByteArray& Vector(const std::string& name)
{
    const auto found = Vectors().find(name);
    if (found == Vectors().end())
    {
        throw std::runtime_error("no vector " + name);
    }
    return found->second;
}

// Becomes one input line, "operation hex hex". An empty array leaves its field empty, but the
// blank before it is still written.
struct PeerRequest
{
    std::string operation;
    qvstd::ByteArray first;
    qvstd::ByteArray second;
};

// The peer's answer per request: "ok <hex>" or "error <text>". The peer
// runs under timeout(1), which kills it if it hangs.
inline std::vector<std::string> AskPeer(const std::vector<PeerRequest>& requests)
{
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
    char path[] = "/tmp/qvcrypto-peer-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
    {
        throw std::runtime_error("mkstemp failed");
    }
    ::close(fd);
    {
        // The block around this stream closes it, and so flushes it, before the shell opens the
        // file for reading.
        std::ofstream input(path);
        for (const PeerRequest& request : requests)
        {
            input << request.operation << ' ' << Hex(request.first) << ' ' << Hex(request.second) << '\n';
        }
    }
    // After 300 seconds timeout sends SIGTERM, and SIGKILL 5 seconds later if the peer still runs.
    const std::string command =
        "timeout -k 5 300 /usr/bin/python3 '" + DataPath("crypto_peer.py") + "' serve < '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        ::unlink(path);
        throw std::runtime_error("popen failed");
    }
    std::string output;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    {
        output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    ::unlink(path);
    // An expired timeout also ends here, since it exits with 124. The number in the text is the
    // raw wait status: exit code 1 shows as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        throw std::runtime_error("crypto peer failed (python3-cryptography installed?): status " +
                                 std::to_string(status) + ", output: " + output);
    }
    std::vector<std::string> answers;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        answers.push_back(line);
    }
    // Callers match answers to requests by position, so one line more or less would shift the
    // rest.
    if (answers.size() != requests.size())
    {
        throw std::runtime_error("crypto peer answered " + std::to_string(answers.size()) + " of " +
                                 std::to_string(requests.size()) + " requests: " + output);
    }
    return answers;
}

inline std::string Ok(const qvstd::ByteArray& bytes)
{
    return "ok " + Hex(bytes);
}

// A key of any type, for the checks of cipher constructors and the factory.
class FakeKey : public qvencrypt::ICryptoKey
{
public:
    FakeKey(std::int32_t type, bool symmetric, qvstd::ByteArray bytes = {}) : m_type(type), m_symmetric(symmetric)
    {
        m_bytes.Assign(bytes.Data(), bytes.size());
    }
    std::int32_t GetKeyType() const override { return m_type; }
    bool IsPrivate() const override { return true; }
    bool IsSymmetric() const override { return m_symmetric; }
    bool IsWrappingKey() const override { return false; }
    qvstd::ByteArray PackKey() const override { return {}; }
    qvstd::ByteArray PackPublicKey() const override { return {}; }
    // Counted in bytes, not bits: 32 bytes give 32, and the default argument gives 0.
    std::uint32_t GetKeySize() const override { return static_cast<std::uint32_t>(m_bytes.size()); }
    const CryptoPP::SecByteBlock& GetKeyBytes() const override { return m_bytes; }

private:
    std::int32_t m_type;
    bool m_symmetric;
    CryptoPP::SecByteBlock m_bytes;
};

// Runs `call`, expecting a CryptoException; its text, or a description of
// what happened instead.
template <typename Call>
std::string CryptoFailure(Call&& call, std::int32_t* code = nullptr)
{
    // The code is written only for a CryptoException; otherwise the caller's variable keeps its
    // value.
    try
    {
        call();
    }
    catch (const qvencrypt::CryptoException& error)
    {
        if (code != nullptr)
        {
            *code = error.GetCryptoErrorCode();
        }
        return error.what();
    }
    catch (const std::exception& error)
    {
        return std::string("other exception: ") + error.what();
    }
    return "no exception";
}

}  // namespace qvcryptotest
