/*
 * Runs one external tool at a time per call: Run hands the argument list, the time limit and the
 * runner's cancel object to RunCommand, and turns the result into text or into nullopt. Cancel
 * acts on that same object, which is how a stop reaches Run.
 */
#include "assettracking/qvassettracking/ToolRunner.h"

#include <memory>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/RunCommand.h"

namespace qvassettracking
{

namespace
{

class ProcessToolRunner final : public IToolRunner
{
public:
    std::optional<std::string> Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override
    {
        qvsystem::CommandOptions options;
        options.timeout = timeout;
        options.cancel = m_cancel;
        qvsystem::CommandResult result = qvsystem::RunCommand(argv, options);
        // The output of a failed run is dropped, so callers see nullopt and the reason goes to the
        // log only. An empty argv is logged with an empty tool name, since argv[0] must not be
        // read then.
        if (!result.Succeeded())
        {
            // A cancelled run is the stop's doing, not the tool's fault.
            QV_LOG(result.cancelled ? qvapplog::LogLevel::Info : qvapplog::LogLevel::Error,
                   L"qvassettracking::ToolRunner: %1% failed: %2%",
                   qvstd::Utf8ToWide(argv.empty() ? std::string() : argv[0]), qvstd::Utf8ToWide(result.Describe()));
            return std::nullopt;
        }
        return qvstd::ToValidUtf8(result.output);
    }

    void Cancel() override { m_cancel->Cancel(); }

private:
    // Created with the runner and never replaced or reset here.
    const std::shared_ptr<qvsystem::CommandCancel> m_cancel = std::make_shared<qvsystem::CommandCancel>();
};

}  // namespace

std::shared_ptr<IToolRunner> MakeToolRunner()
{
    return std::make_shared<ProcessToolRunner>();
}

}  // namespace qvassettracking
