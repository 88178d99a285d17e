#include "assettracking/qvassettracking/ToolRunner.h"

namespace qvassettracking
{

namespace
{

// Placeholder until the process runner lands: every tool counts as failed.
class NoToolRunner final : public IToolRunner
{
public:
    std::optional<std::string> Run(const std::vector<std::string>&, std::chrono::milliseconds) override
    {
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<IToolRunner> MakeToolRunner()
{
    return std::make_shared<NoToolRunner>();
}

}  // namespace qvassettracking
