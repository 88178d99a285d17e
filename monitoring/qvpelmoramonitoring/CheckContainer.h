#pragma once

// Holds the executable checks of the current monitoring policy: applies each
// new policy text as a diff against the running checks, records the policy
// version (with NotMonitored results for checks that left the policy) through
// the store's callbacks, and starts every due check on a one-minute
// recurring timer, holding some check types back in the first minutes after
// boot.
//
// Thread rule: lives on the controller's strand. Initialize runs before the
// first tick, every other state-changing operation on the strand (checked in
// debug builds); the container itself moves its timer tick there. Only
// GetRunningCheckTypes, GetCheckCount and GetCheck may be called from other
// threads: they read the check map under its mutex, which the strand takes
// only to change the map.
// Must be destroyed on the strand (its owner's task): a timer tick that has
// passed the life token there reads the container to its end.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvasyncwrapper/IStrand.h"
#include "foundation/qvtimeutils/TickCount64.h"
#include "monitoring/qvpelmoramonitoring/ExecutableCheck.h"
#include "monitoring/qvpelmoramonitoring/IExecutableCheckFactory.h"
#include "monitoringdata/qvpelmoramonitoring/BasicPolicyData.h"
#include "settings/qvsettings/IStorage.h"

namespace qvpelmoramonitoring
{

class CheckContainer
{
public:
    using PolicyDataCallback = std::function<void(const BasicPolicyData&)>;
    using CheckFilter = std::function<bool(const std::shared_ptr<qvmonitoringlayer::Check>&)>;
    // "OverrideInitialCheckDelayMinutes" as stored, read on every tick.
    using DelayOverrideReader = std::function<std::optional<std::int32_t>()>;

    static constexpr std::int64_t kShortDelaySeconds = 3 * 60;
    static constexpr std::int64_t kLongDelaySeconds = 10 * 60;
    static constexpr std::int32_t kMaxDelayOverrideMinutes = 20;

    // Null uptime: the real one (CLOCK_BOOTTIME). Null timer factory: the
    // process-wide recurring timers.
    CheckContainer(std::shared_ptr<qvasyncwrapper::IStrand> strand,
                   std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timerFactory = nullptr,
                   std::shared_ptr<qvtimeutils::ITickCount64> uptime = nullptr,
                   DelayOverrideReader delayOverride = nullptr);
    virtual ~CheckContainer();

    // Throws std::bad_function_call for an empty filter.
    void Initialize(std::shared_ptr<IExecutableCheckFactory> factory, CheckResultCallback resultCallback,
                    CheckClock clock, PolicyDataCallback policyDataCallback, CheckFilter filter);
    void SetChecks(const std::string& policyText, const BasicPolicyData& storedPolicyData);
    virtual void HandleCheckListDifference(const boost::uuids::uuid& policyVersionId,
                                           const std::vector<boost::uuids::uuid>& deleted,
                                           const std::vector<std::shared_ptr<qvmonitoringlayer::Check>>& added,
                                           const std::vector<std::shared_ptr<qvmonitoringlayer::Check>>& modified,
                                           const std::vector<boost::uuids::uuid>& unmodified,
                                           const BasicPolicyData& storedPolicyData);
    void UpdatePolicyDataInStorage(const boost::uuids::uuid& policyVersionId, const BasicPolicyData& storedPolicyData);
    void StartChecks();
    virtual void UpdateTimerState();
    void ExecuteAllChecks();
    std::set<std::int32_t> GetRunningCheckTypes() const;
    void Shutdown();

    // For the owner and tests; strand only.
    std::size_t GetCheckCount() const;
    std::shared_ptr<ExecutableCheck> GetCheck(const boost::uuids::uuid& checkId) const;
    bool IsTimerRunning() const { return m_timerRunning; }

    // The reader the service uses: the integer from its read-only settings
    // storage.
    static DelayOverrideReader StorageDelayOverride(std::shared_ptr<qvsettings::IStorage> storage);

private:
    const std::shared_ptr<qvasyncwrapper::IStrand> m_strand;
    const std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> m_timerFactory;
    const std::shared_ptr<qvtimeutils::ITickCount64> m_uptime;
    const DelayOverrideReader m_delayOverride;

    const std::shared_ptr<int> m_lifeToken = std::make_shared<int>(0);
    bool m_stopped = false;
    bool m_timerRunning = false;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> m_timer;
    CheckResultCallback m_resultCallback;
    CheckClock m_clock;
    PolicyDataCallback m_policyDataCallback;
    std::shared_ptr<IExecutableCheckFactory> m_factory;
    CheckFilter m_filter;

    // Changed on the strand only, under the mutex; the strand reads it
    // without, other threads only under the mutex.
    mutable std::mutex m_checksMutex;
    std::map<boost::uuids::uuid, std::shared_ptr<ExecutableCheck>> m_checks;
};

}  // namespace qvpelmoramonitoring
