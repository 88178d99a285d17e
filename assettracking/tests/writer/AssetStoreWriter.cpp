// The writer that the store crash test kills: stores changed records of
// every kind in the folder it is given and confirms each saved entry with a
// line on descriptor 3.
//
// A program of its own, started afresh for each round: a child forked from
// the test process would inherit the locks (the allocator's, the log's) that
// another thread of the test held at that moment, and could wait on one of
// them for ever while the test waits for its confirmations.
//
// Usage: qv_asset_store_writer FOLDER SEED

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "assettracking/tests/AssetTestSupport.h"

namespace
{

constexpr int kConfirmFd = 3;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        return 2;
    }
    const boost::filesystem::path folder(argv[1]);
    const auto seed = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    constexpr int kRecords = 6;
    assettest::StoreRig rig(folder, false, boost::posix_time::hours(24 * 365), boost::posix_time::hours(24 * 365));
    std::mt19937 rng(seed);
    for (int i = 0; i < kRecords; ++i)
    {
        rig.now = boost::posix_time::microsec_clock::universal_time();
        const std::string text = std::to_string(seed) + "-" + std::to_string(i);
        switch (rng() % 3)
        {
            case 0:
            {
                qvmonitoringlayer::SSystemInformation info;
                info.SystemName = text;
                rig.store->HandleSystemInfo(info);
                break;
            }
            case 1:
            {
                qvmonitoringlayer::SHardwareInformation info;
                info.Keyboards = std::vector<std::string>{text};
                rig.store->HandleHardwareInfo(info);
                break;
            }
            default:
            {
                qvmonitoringlayer::SSoftwareProducts products(50);
                for (std::size_t p = 0; p < products.size(); ++p)
                {
                    products[p].Name = "package" + std::to_string(p);
                    products[p].Version = text;
                }
                rig.store->HandleSoftwareProducts(products);
                break;
            }
        }
        rig.dispatcher->RunAll();  // the posted save: the file now holds the entry
        const std::string line = text + "\n";
        if (write(kConfirmFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        {
            return 3;
        }
    }
    return 0;
}
