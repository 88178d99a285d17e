/*
 * Control runs from SetChecks, which sorts the check ids into four lists, to
 * HandleCheckListDifference, which changes the map and then starts checks, saves the policy data
 * and adjusts the timer. Initialize has to come first, because it supplies the filter, factory and
 * callbacks these steps use. Policy changes and the minute tick share StartChecks, so a check held
 * back after boot gets its chance on a later tick. Shutdown is final: nothing here clears
 * m_stopped again.
 */
#include "monitoring/qvpelmoramonitoring/CheckContainer.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <iterator>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/DcheckOn.h"
#include "foundation/qvasyncwrapper/RecurringTimerFactory.h"
#include "monitoringdata/qvmonitoringlayer/PolicyParser.h"

namespace qvpelmoramonitoring
{

namespace MD = qvproviderapi::MonitoringData;

namespace
{

constexpr std::int32_t kMachineOnlineType = 11;

// Tells which types wait during the short delay. Types not listed, such as 11 or the -1 that
// StartChecks uses for a check without a definition, may start at once.
bool HeldBackInShortDelay(std::int32_t type)
{
    return type == 0 || type == 1 || type == 2 || type == 5 || type == 8 || type == 9 || type == 10 ||
           (type >= 18 && type <= 26);
}

}  // namespace

// An empty delayOverride is kept as it is; StartChecks then uses the built-in delays.
CheckContainer::CheckContainer(std::shared_ptr<qvasyncwrapper::IStrand> strand,
                               std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timerFactory,
                               std::shared_ptr<qvtimeutils::ITickCount64> uptime, DelayOverrideReader delayOverride)
    : m_strand(std::move(strand)),
      m_timerFactory(timerFactory ? std::move(timerFactory)
                                  : std::make_shared<qvasyncwrapper::RecurringTimerFactory>()),
      m_uptime(uptime ? std::move(uptime)
                      : std::shared_ptr<qvtimeutils::ITickCount64>(qvtimeutils::CreateTickCount64())),
      m_delayOverride(std::move(delayOverride))
{
}

CheckContainer::~CheckContainer()
{
    // The timer is null when Initialize never ran or Shutdown has already released it.
    if (m_timer)
    {
        m_timer->Stop();
    }
}

CheckContainer::DelayOverrideReader CheckContainer::StorageDelayOverride(std::shared_ptr<qvsettings::IStorage> storage)
{
    // The returned reader shares ownership of the storage, so it can be called as long as it
    // exists. It passes the stored number on unchecked; StartChecks applies the permitted range.
    return [storage = std::move(storage)]() -> std::optional<std::int32_t> {
        if (!storage)
        {
            return std::nullopt;
        }
        return storage->LoadInt(L"OverrideInitialCheckDelayMinutes");
    };
}

void CheckContainer::Initialize(std::shared_ptr<IExecutableCheckFactory> factory, CheckResultCallback resultCallback,
                                CheckClock clock, PolicyDataCallback policyDataCallback, CheckFilter filter)
{
    // Tested before any member is set, so a refused call leaves the container as it was.
    if (!filter)
    {
        throw std::bad_function_call();
    }
    m_factory = std::move(factory);
    m_resultCallback = std::move(resultCallback);
    m_clock = std::move(clock);
    m_policyDataCallback = std::move(policyDataCallback);
    m_filter = std::move(filter);
    // A tick queued on the strand may outlive the container: it checks the
    // life token there, where the container is also destroyed.
    const std::shared_ptr<qvasyncwrapper::IStrand> strand = m_strand;
    const std::weak_ptr<int> alive = m_lifeToken;
    // The timer is only created here; UpdateTimerState starts it once there are checks. The
    // callback captures the strand by value, so that it can dispatch without touching the
    // container, which may already be gone. The container is used only after the life token could
    // be locked on the strand.
    m_timer = m_timerFactory
                  ->CreateRecurringTimer(
                      [this, strand, alive]() {
                          strand->Dispatch([this, alive]() {
                              if (alive.lock())
                              {
                                  StartChecks();
                              }
                          });
                      },
                      boost::posix_time::minutes(1),
                      {qvasyncwrapper::TimerStart::kLater, qvasyncwrapper::TimerRepeat::kRepeat,
                       qvasyncwrapper::TimerPace::kAfterCallback})
                  .as_nullable();
}

void CheckContainer::SetChecks(const std::string& policyText, const BasicPolicyData& storedPolicyData)
{
    QV_DCHECK_ON(*m_strand);
    if (!qvmonitoringlayer::WithinCheckBound(policyText))
    {
        // Refused as a whole, from wherever it came (a policy is refused
        // before it gets here): the checks that run go on.
        QV_LOG_FN(qvapplog::LogLevel::Error,
                  L"refused a check list of more than %1% checks; the %2% running checks go on",
                  qvmonitoringlayer::kMaxChecksPerPolicy, m_checks.size());
        return;
    }
    // An empty text leaves the version id nil and the new map empty, so every running check ends
    // up in the deleted list.
    boost::uuids::uuid policyVersionId{};
    qvmonitoringlayer::CheckMap checks;
    if (!policyText.empty())
    {
        checks = qvmonitoringlayer::ParseChecks(policyText, policyVersionId, true);
    }
    // Filtering comes before the comparison: a running check that the filter now rejects is
    // missing from the new map and is therefore deleted like one that left the policy.
    for (auto it = checks.begin(); it != checks.end();)
    {
        it = m_filter(it->second) ? std::next(it) : checks.erase(it);
    }

    std::vector<boost::uuids::uuid> deleted;
    std::vector<std::shared_ptr<qvmonitoringlayer::Check>> added;
    std::vector<std::shared_ptr<qvmonitoringlayer::Check>> modified;
    std::vector<boost::uuids::uuid> unmodified;
    auto oldIt = m_checks.begin();
    auto newIt = checks.begin();
    // Walks both maps in step, which relies on both being sorted by id. The smaller id exists on
    // one side only: in the old map it is deleted, in the new one added. Equal ids are compared by
    // content. With old ids 1, 2, 3 and new ids 2, 3, 4, where 3 has changed, 1 is deleted, 2
    // unmodified, 3 modified and 4 added.
    while (oldIt != m_checks.end() || newIt != checks.end())
    {
        if (newIt == checks.end() || (oldIt != m_checks.end() && oldIt->first < newIt->first))
        {
            deleted.push_back(oldIt->first);
            ++oldIt;
        }
        else if (oldIt == m_checks.end() || newIt->first < oldIt->first)
        {
            added.push_back(newIt->second);
            ++newIt;
        }
        else
        {
            if (qvmonitoringlayer::IsEqual(oldIt->second->GetDefinition(), newIt->second))
            {
                unmodified.push_back(newIt->first);
            }
            else
            {
                modified.push_back(newIt->second);
            }
            ++oldIt;
            ++newIt;
        }
    }
    HandleCheckListDifference(policyVersionId, deleted, added, modified, unmodified, storedPolicyData);
}

void CheckContainer::HandleCheckListDifference(const boost::uuids::uuid& policyVersionId,
                                               const std::vector<boost::uuids::uuid>& deleted,
                                               const std::vector<std::shared_ptr<qvmonitoringlayer::Check>>& added,
                                               const std::vector<std::shared_ptr<qvmonitoringlayer::Check>>& modified,
                                               const std::vector<boost::uuids::uuid>& unmodified,
                                               const BasicPolicyData& storedPolicyData)
{
    QV_DCHECK_ON(*m_strand);
    QV_LOG_FN(qvapplog::LogLevel::Info,
              L"deleting %1% checks, adding %2% checks, modifying %3% "
              L"checks, %4% unmodified checks",
              deleted.size(), added.size(), modified.size(), unmodified.size());

    // Each check is taken out of the map under the mutex but stopped after it is released, so
    // readers on other threads don't wait for Stop. The local pointer keeps the check alive until
    // then.
    for (const auto& checkId : deleted)
    {
        std::shared_ptr<ExecutableCheck> check;
        {
            const std::lock_guard<std::mutex> lock(m_checksMutex);
            const auto it = m_checks.find(checkId);
            if (it == m_checks.end())
            {
                continue;
            }
            check = it->second;
            m_checks.erase(it);
        }
        check->Stop(true);
    }
    // These checks keep running undisturbed and only take over the new policy version id.
    for (const auto& checkId : unmodified)
    {
        if (const auto check = GetCheck(checkId))
        {
            check->SetPolicyVersionID(policyVersionId);
        }
    }
    for (const auto& definition : modified)
    {
        if (const auto check = GetCheck(definition->CheckID))
        {
            // Stopping first ends the run under the old definition before the new one is put in
            // place. The argument is false because the check stays in the policy.
            check->Stop(false);
            check->ReplaceDefinition(definition, policyVersionId);
            check->Start();
        }
    }

    // A check counts as new only if the stored policy data doesn't list its id. After a restart of
    // the service the map is empty and all checks are added again, but those already stored are
    // not reported to the factory as new.
    std::set<boost::uuids::uuid> knownIds;
    for (const auto& [checkId, type] : storedPolicyData.PolicyChecks)
    {
        knownIds.insert(checkId);
    }
    for (const auto& definition : added)
    {
        const bool newCheck = knownIds.count(definition->CheckID) == 0;
        auto check =
            m_factory ? m_factory->Create(definition, policyVersionId, m_resultCallback, m_clock, newCheck) : nullptr;
        // A definition for which the factory yields no check is left out of the map, and so out of
        // the stored policy data too.
        if (!check)
        {
            continue;
        }
        const std::lock_guard<std::mutex> lock(m_checksMutex);
        m_checks.emplace(definition->CheckID, std::move(check));
    }
    // These calls need the finished map: StartChecks picks from it, the storage update compares
    // the stored ids with it, and the timer state depends on whether it is empty.
    StartChecks();
    UpdatePolicyDataInStorage(policyVersionId, storedPolicyData);
    UpdateTimerState();
}

void CheckContainer::UpdatePolicyDataInStorage(const boost::uuids::uuid& policyVersionId,
                                               const BasicPolicyData& storedPolicyData)
{
    QV_DCHECK_ON(*m_strand);
    // With the version unchanged, no results are created and nothing is saved.
    if (policyVersionId == storedPolicyData.PolicyVersionID)
    {
        return;
    }
    QV_LOG_FN(qvapplog::LogLevel::Verbose, L"new version %1%, old version %2%",
              boost::uuids::to_wstring(policyVersionId), boost::uuids::to_wstring(storedPolicyData.PolicyVersionID));

    // Compares with the map, not with the policy text, so a stored check that was filtered out or
    // could not be created also gets a NotMonitored result.
    std::vector<boost::uuids::uuid> vanished;
    for (const auto& [checkId, type] : storedPolicyData.PolicyChecks)
    {
        if (m_checks.count(checkId) == 0)
        {
            vanished.push_back(checkId);
        }
    }
    for (const auto& checkId : vanished)
    {
        const auto it = storedPolicyData.PolicyChecks.find(checkId);
        if (it == storedPolicyData.PolicyChecks.end())
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"PolicyCheckID %1% disappeared from BasicPolicyCheckMap",
                      boost::uuids::to_wstring(checkId));
            continue;
        }
        QV_LOG_FN(qvapplog::LogLevel::Verbose,
                  L"creating NotMonitored result for PolicyCheckID %1%, "
                  L"CheckType %2%",
                  boost::uuids::to_wstring(checkId), it->second);
        if (m_resultCallback)
        {
            // The result carries the stored version id, since the check belonged to that policy
            // and not to the new one.
            const auto result = MD::CreateCheckResult(MD::CheckResultState::NotMonitored,
                                                      m_clock.date ? m_clock.date() : boost::posix_time::ptime(),
                                                      checkId, storedPolicyData.PolicyVersionID, {});
            m_resultCallback(result, true, it->second == kMachineOnlineType ? MD::kReportOptionDoNotLinkPrevious : 0);
        }
    }

    // Built afresh from the running checks. The next policy change uses this list to tell new
    // checks from known ones and to find those that vanished.
    BasicPolicyData data;
    data.PolicyVersionID = policyVersionId;
    for (const auto& [checkId, check] : m_checks)
    {
        if (const auto definition = check->GetDefinition())
        {
            data.PolicyChecks.emplace(checkId, definition->CheckType);
        }
    }
    if (m_policyDataCallback)
    {
        m_policyDataCallback(data);
    }
}

void CheckContainer::StartChecks()
{
    QV_DCHECK_ON(*m_strand);
    if (m_stopped)
    {
        return;
    }
    std::int64_t shortDelay = kShortDelaySeconds;
    std::int64_t longDelay = kLongDelaySeconds;
    if (m_delayOverride)
    {
        const auto minutes = m_delayOverride();
        // Values outside 1 to 20 are ignored and the defaults stay. A valid one sets both delays
        // alike: with 5, both are 300 seconds, the middle stage disappears, and everything may
        // start from second 301.
        if (minutes && *minutes > 0 && *minutes <= kMaxDelayOverrideMinutes)
        {
            shortDelay = longDelay = static_cast<std::int64_t>(*minutes) * 60;
            QV_LOG_FN(qvapplog::LogLevel::Verbose, L"Initial check execution delay overriden to %1% minutes", *minutes);
        }
    }
    // Whole seconds, rounded down: 180999 ms count as 180 and still fall within the short delay.
    const auto uptime = static_cast<std::int64_t>(m_uptime->GetTickCountMs() / 1000);
    if (uptime <= longDelay)
    {
        QV_LOG_FN(qvapplog::LogLevel::Info,
                  L"%1% delaying execution of some checks as the system has only recently "
                  L"started (%2% seconds ago)",
                  uptime > shortDelay ? L"Long" : L"Short", uptime);
    }
    std::vector<std::shared_ptr<ExecutableCheck>> due;
    for (const auto& [checkId, check] : m_checks)
    {
        const auto definition = check->GetDefinition();
        const std::int32_t type = definition ? definition->CheckType : -1;
        bool heldBack = false;
        // With the default delays, the listed types wait up to and including second 180, type 0
        // alone from 181 to 600, and nothing from 601 on.
        if (uptime <= shortDelay)
        {
            heldBack = HeldBackInShortDelay(type);
        }
        else if (uptime <= longDelay)
        {
            heldBack = type == 0;
        }
        if (!heldBack)
        {
            due.push_back(check);
        }
    }
    // Started from a separate list of shared pointers, so the loop doesn't depend on the map while
    // Start runs.
    for (const auto& check : due)
    {
        check->Start();
    }
}

void CheckContainer::UpdateTimerState()
{
    QV_DCHECK_ON(*m_strand);
    if (!m_timer)
    {
        return;
    }
    // Acts only when the map changes between empty and filled. A policy change that leaves checks
    // in place doesn't touch the running timer.
    if (m_timerRunning && m_checks.empty())
    {
        m_timer->Pause();
        m_timerRunning = false;
    }
    else if (!m_timerRunning && !m_checks.empty())
    {
        m_timer->Start();
        m_timerRunning = true;
    }
}

void CheckContainer::ExecuteAllChecks()
{
    QV_DCHECK_ON(*m_strand);
    if (m_stopped)
    {
        return;
    }
    // Starts the checks without regard to uptime, including types that StartChecks would still
    // hold back.
    for (const auto& [checkId, check] : m_checks)
    {
        check->Start();
    }
}

std::set<std::int32_t> CheckContainer::GetRunningCheckTypes() const
{
    std::set<std::int32_t> types;
    const std::lock_guard<std::mutex> lock(m_checksMutex);
    // Covers every check in the map, also those still held back after boot; several checks of one
    // type give one entry.
    for (const auto& [checkId, check] : m_checks)
    {
        if (const auto definition = check->GetDefinition())
        {
            types.insert(definition->CheckType);
        }
    }
    return types;
}

void CheckContainer::Shutdown()
{
    QV_DCHECK_ON(*m_strand);
    // Set first, so that a tick already queued on the strand finds the flag and starts nothing.
    m_stopped = true;
    if (m_timer)
    {
        m_timer->Stop();
        m_timer.reset();
    }
    m_timerRunning = false;
    std::map<boost::uuids::uuid, std::shared_ptr<ExecutableCheck>> checks;
    {
        const std::lock_guard<std::mutex> lock(m_checksMutex);
        // Swapping empties the map in one step under the mutex: other threads see no checks from
        // here on, and the stops below run without the lock.
        checks.swap(m_checks);
    }
    for (const auto& [checkId, check] : checks)
    {
        check->Stop(false);
    }
}

std::size_t CheckContainer::GetCheckCount() const
{
    const std::lock_guard<std::mutex> lock(m_checksMutex);
    return m_checks.size();
}

std::shared_ptr<ExecutableCheck> CheckContainer::GetCheck(const boost::uuids::uuid& checkId) const
{
    const std::lock_guard<std::mutex> lock(m_checksMutex);
    const auto it = m_checks.find(checkId);
    // The caller gets shared ownership, so the check stays valid even if the strand removes it
    // from the map right afterwards.
    return it == m_checks.end() ? nullptr : it->second;
}

}  // namespace qvpelmoramonitoring
