// Runs a libFuzzer entry point without libFuzzer: over each file (or each
// file of a folder) named on the command line, or, with no arguments, over
// pseudo-random inputs of up to 2 KiB ("-runs=N", default 100000).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace
{

void RunFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv)
{
    long runs = 100000;
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp(argv[i], "-runs=", 6) == 0)
        {
            runs = std::strtol(argv[i] + 6, nullptr, 10);
        }
        else if (argv[i][0] != '-')
        {
            paths.emplace_back(argv[i]);
        }
    }
    for (const auto& path : paths)
    {
        if (std::filesystem::is_directory(path))
        {
            for (const auto& entry : std::filesystem::directory_iterator(path))
            {
                RunFile(entry.path());
            }
        }
        else
        {
            RunFile(path);
        }
    }
    if (paths.empty())
    {
        std::mt19937_64 random(20261214);
        std::vector<std::uint8_t> input;
        for (long run = 0; run < runs; ++run)
        {
            input.resize(random() % 2048);
            for (auto& byte : input)
            {
                byte = static_cast<std::uint8_t>(random());
            }
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
    }
    std::printf("done\n");
    return 0;
}
