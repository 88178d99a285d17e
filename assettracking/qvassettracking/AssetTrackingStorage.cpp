/*
 * Stores, reports and saves three kinds of inventory records, all kept in the same way. A handler
 * compares a record with the newest entry under the kind's mutex, hands a new or still unreported
 * one to the report manager and schedules a save; the executor then writes the container's text to
 * the kind's file. Report outcomes come back through the manager's callbacks, change the entry's
 * state and schedule another save. Initialize must come before any report or load, as it makes the
 * managers both use. Shutdown closes the store to new records and outcomes before it queues the
 * final writes.
 */
#include "assettracking/qvassettracking/AssetTrackingStorage.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvtimeutils/UsableTime.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFile.h"
#include "monitoringdata/qvpelmoramonitoring/StoreFit.h"

namespace qvassettracking
{

namespace
{

using qvpelmoramonitoring::FitGroup;
using qvpelmoramonitoring::FitRank;
using qvpelmoramonitoring::FitWhen;
using qvpelmoramonitoring::StoreFile;
using qvpelmoramonitoring::StoreReadBound;
using qvpelmoramonitoring::StoreSaveBound;
using qvpelmoramonitoring::StoreTextBound;
using qvpelmoramonitoring::WriteWithinBound;

// The handlers pass these texts as the first argument of their log lines, where the format strings
// expect them as %1%; an argument put before them would shift the others.
constexpr const wchar_t* kSystemSignature =
    L"virtual void qvassettracking::AssetTrackingStorage::HandleSystemInfo(const "
    L"qvmonitoringlayer::SSystemInformation&)";
constexpr const wchar_t* kHardwareSignature =
    L"virtual void qvassettracking::AssetTrackingStorage::HandleHardwareInfo(const "
    L"qvmonitoringlayer::SHardwareInformation&)";
constexpr const wchar_t* kSoftwareSignature =
    L"virtual void qvassettracking::AssetTrackingStorage::HandleSoftwareProducts(const SSoftwareProducts&)";

std::wstring IdText(const boost::uuids::uuid& id)
{
    return qvstd::UuidToWString(id, qvstd::UuidStyleBraces);
}

boost::uuids::uuid NewId()
{
    return qvstd::GenerateRandomUuid();
}

// The clock's time, as it is: the order of a kind's entries is the order
// they were made in (the container's and the file's), never their dates. A
// date pushed past the newest one would follow a clock that was once ahead
// until it caught up, and those entries would never age. A clock near the
// ends of the calendar counts as none.
boost::posix_time::ptime CreationTime(const std::function<boost::posix_time::ptime()>& clock)
{
    // An empty clock function is allowed and means the local UTC clock.
    const boost::posix_time::ptime now = clock ? clock() : boost::posix_time::microsec_clock::universal_time();
    if (!qvtimeutils::IsUsableTime(now))
    {
        QV_LOG_FN(qvapplog::LogLevel::Warning, L"the clock gave no usable time; the local UTC clock is used");
        return boost::posix_time::microsec_clock::universal_time();
    }
    return now;
}

}  // namespace

// Members are initialised in the order the class declares them, and the later ones rely on it: the
// retry timer takes m_executor and m_loaded tests m_loader, because the parameters they came from
// have been moved out by then. Declaring m_loaded before m_loader would read an unset pointer.
AssetTrackingStorage::AssetTrackingStorage(std::shared_ptr<qvasyncwrapper::IDispatcher> executor,
                                           std::shared_ptr<qvsettings::ISettings> settings,
                                           const std::wstring& directory, std::wstring registrationSettingName,
                                           std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> retryTimers,
                                           boost::posix_time::time_duration retryInterval,
                                           std::shared_ptr<qvasyncwrapper::IDispatcher> loader)
    : m_executor(std::move(executor)),
      m_settings(std::move(settings)),
      m_registrationSettingName(std::move(registrationSettingName)),
      m_retry(qvpelmoramonitoring::StoreRetryTimer::Create(std::move(retryTimers), retryInterval, m_executor,
                                                           L"AssetTrackingStorage")),
      m_loader(std::move(loader)),
      m_loaded(!m_loader),
      m_system(boost::filesystem::path(directory) / kSystemInfoStorageFileName, kSystemStoreMaxBytes),
      m_hardware(boost::filesystem::path(directory) / kHardwareInfoStorageFileName, kHardwareStoreMaxBytes),
      m_software(boost::filesystem::path(directory) / kSoftwareInfoStorageFileName, kSoftwareStoreMaxBytes)
{
}

// A tick that is already queued does no harm after this: its callback holds a weak pointer, which
// no longer locks.
AssetTrackingStorage::~AssetTrackingStorage()
{
    m_retry->Cancel();
}

// The store owns the manager through kind.reports, so the three callbacks hold the store weakly; a
// shared pointer would tie the two in a cycle and neither would be freed. The member pointer tells
// a callback which kind to use once it has locked the store. weak_from_this gives an empty pointer
// unless a shared_ptr owns the store already.
template <typename T>
void AssetTrackingStorage::MakeReportManager(Kind<T>& kind, std::shared_ptr<ReportAssetTrackingFactoryBase<T>> factory,
                                             Kind<T> AssetTrackingStorage::*member)
{
    std::weak_ptr<AssetTrackingStorage> weak = weak_from_this();
    kind.reports = std::make_shared<AssetTrackingReportManager<T>>(
        std::move(factory),
        [weak, member]() -> std::optional<AssetTrackingStorageEntry<T>> {
            const auto self = weak.lock();
            if (!self)
            {
                return std::nullopt;
            }
            Kind<T>& target = (*self).*member;
            // The lock covers the choice of the entry and ends with the callback. The manager
            // receives the entry by value and starts the report without the mutex.
            std::lock_guard<std::mutex> lock(target.mutex);
            return target.container.GetOldestUnreportedEntry();
        },
        [weak, member](const boost::uuids::uuid& id, AssetTrackingReportState state) {
            const auto self = weak.lock();
            if (!self)
            {
                return;
            }
            Kind<T>& target = (*self).*member;
            bool updated = false;
            {
                std::lock_guard<std::mutex> lock(target.mutex);
                // A save may have dropped the entry while its report was under way, for its age or
                // its size. If the container reports no update, there is nothing new to write.
                updated = target.container.UpdateEntryReportState(id, state);
            }
            if (!updated)
            {
                return;
            }
            // The last branch takes whatever type is left, so a further kind needs its own branch
            // here; without one its changes would schedule the save of the software file.
            if constexpr (std::is_same_v<T, qvmonitoringlayer::SSystemInformation>)
            {
                self->ScheduleSave(member, &AssetTrackingStorage::SaveSystemInfo);
            }
            else if constexpr (std::is_same_v<T, qvmonitoringlayer::SHardwareInformation>)
            {
                self->ScheduleSave(member, &AssetTrackingStorage::SaveHardwareInfo);
            }
            else
            {
                self->ScheduleSave(member, &AssetTrackingStorage::SaveSoftwareProducts);
            }
        },
        [weak]() {
            // The manager does not go on to the next entry after a report without outcome, so
            // without this tick the entry would wait for the next record or registration change.
            if (const auto self = weak.lock())
            {
                self->ArmRetry();
            }
        });
}

// Reads one file into its container and then opens the kind for saves and reports. A missing or
// empty file counts as usable and leaves the container as it is. An unreadable one, a parse that
// returns false and an exception other than a stop all lead to the same place: the file is moved
// aside and the kind goes on without it.
template <typename T>
void AssetTrackingStorage::Load(Kind<T>& kind, const std::function<bool(const std::string&)>& parse,
                                std::string (*write)(const std::vector<AssetTrackingStorageEntry<T>>&))
{
    bool usable = false;
    // A kind that cannot load starts empty; the other kinds load all the
    // same. A store that stops ends its load where it is: the kind stays
    // unloaded, its file as it is.
    if (m_stop)
    {
        return;
    }
    try
    {
        std::string text;
        const auto outcome = StoreFile::Read(kind.path, StoreTextBound(kind.maxBytes), text);
        usable = outcome != StoreFile::ReadOutcome::Unreadable;
        if (outcome == StoreFile::ReadOutcome::Read && !text.empty())
        {
            std::vector<AssetTrackingStorageEntry<T>> entries;
            {
                // Held for the whole parse, because the parse callbacks insert straight into the
                // container. They must not lock this mutex themselves, as std::mutex is not
                // recursive.
                std::lock_guard<std::mutex> lock(kind.mutex);
                usable = parse(text);
                entries = kind.container.GetEntriesNewestFirst();
            }
            // The text Fit builds is dropped and its length alone is kept, to raise the bound of
            // later saves. It is the length as written now, which may differ from the size of the
            // file that was read. Fit also takes the entries that do not fit out of the container.
            if (usable)
            {
                // The newest that fit the read bound stay; a save writes them
                // whole.
                kind.keptBytes = Fit(kind, entries, StoreReadBound(kind.maxBytes), write, FitWhen::Load).size();
            }
        }
    }
    catch (const AssetTrackingStorageParser::Stopped&)
    {
        // Caught apart from the errors below, since a stop says nothing about the file: treated as
        // an error, it would have a good file moved aside.
        return;
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"loading %1% failed: %2%", kind.path.wstring(),
                          qvstd::Utf8ToWide(e.what()));
        usable = false;
    }
    if (!usable)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"store file %1% is unusable", kind.path.wstring());
        // Until it is out of the way, nothing may be written over it.
        kind.fileInTheWay = !StoreFile::MoveAside(kind.path);
    }
    // Set after keptBytes and fileInTheWay, so that a save that gets past its fileLoaded check
    // finds both in place. It also comes before reports are allowed, as an outcome may schedule a
    // save at once and that save would be skipped while the flag is unset.
    kind.fileLoaded = true;
    kind.reports->SetInitialized();
}

// The managers are made before the load and before the observer, because the load ends with
// SetInitialized on them and the observer's first run calls SetRegistered. The lifetimes and the
// clock are set first, as saves and new entries read them without a lock.
void AssetTrackingStorage::Initialize(
    std::shared_ptr<ReportAssetTrackingFactoryBase<qvmonitoringlayer::SSystemInformation>> systemFactory,
    std::shared_ptr<ReportAssetTrackingFactoryBase<qvmonitoringlayer::SHardwareInformation>> hardwareFactory,
    std::shared_ptr<ReportAssetTrackingFactoryBase<SSoftwareProducts>> softwareFactory,
    const boost::posix_time::time_duration& reportedLifetime, const boost::posix_time::time_duration& failedLifetime,
    Clock clock)
{
    m_reportedLifetime = reportedLifetime;
    m_failedLifetime = failedLifetime;
    m_clock = std::move(clock);
    MakeReportManager(m_system, std::move(systemFactory), &AssetTrackingStorage::m_system);
    MakeReportManager(m_hardware, std::move(hardwareFactory), &AssetTrackingStorage::m_hardware);
    MakeReportManager(m_software, std::move(softwareFactory), &AssetTrackingStorage::m_software);

    if (m_loader)
    {
        // The task holds the store itself, so the containers it fills outlive the load even if the
        // owner lets go. The task posted afterwards holds it weakly and does nothing if the store
        // is gone.
        m_loader->Post([self = shared_from_this()]() {
            if (self->m_stop)
            {
                return;
            }
            self->LoadFiles();
            if (self->m_stop)
            {
                // Stopped during the load: what it did not finish stays
                // unloaded and unwritten.
                return;
            }
            self->SetLoaded();
            // What the files hold may be waiting for its report.
            std::weak_ptr<AssetTrackingStorage> weak = self;
            // The end of the load and the registration may come in either order. Both call
            // SendNext, which returns while one of the two flags is missing, so whichever comes
            // second starts the first report.
            self->m_executor->Post([weak]() {
                const auto store = weak.lock();
                if (store && !store->m_stop)
                {
                    store->m_system.reports->SendNext();
                    store->m_hardware.reports->SendNext();
                    store->m_software.reports->SendNext();
                }
            });
        });
    }
    else
    {
        LoadFiles();
    }

    std::weak_ptr<AssetTrackingStorage> weak = weak_from_this();
    // Without settings SetRegistered is not called and the managers refuse every report; records
    // are still stored and saved.
    if (m_settings)
    {
        m_observer = m_settings->RegisterSimpleObserverForProperty(
            m_registrationSettingName,
            [weak]() {
                if (const auto self = weak.lock())
                {
                    // The notification goes on to the executor, where the setting is read and the
                    // flags are changed. The inner task takes its own weak pointer, so a queued
                    // notification does not keep the store alive.
                    self->m_executor->Dispatch([weak]() {
                        if (const auto store = weak.lock())
                        {
                            store->OnRegistrationChanged();
                        }
                    });
                }
            },
            qvsettings::TriggerImmediately);
    }
}

// Saves write the entries newest first, and InsertOlderEntry adds what is read at the old end, so
// the order survives a restart. With entries C, B, A in the file, C goes in first as the newest,
// then B behind it, then A. The three loads run one after the other, and one kind's unusable file
// does not keep the next from loading.
void AssetTrackingStorage::LoadFiles()
{
    Load(
        m_system,
        [this](const std::string& text) {
            return AssetTrackingStorageParser::ReadSystemInfo(text, [this](const SystemEntry& entry) {
                // Checked before each insert, so a stop ends the load between two entries.
                ThrowIfStopped();
                m_system.container.InsertOlderEntry(entry);
            });
        },
        &AssetTrackingStorageParser::WriteSystemInfo);
    Load(
        m_software,
        [this](const std::string& text) {
            // The stop flag goes into the parser here, in place of a check in the entry callback.
            const bool usable = AssetTrackingStorageParser::ReadSoftwareProductsUntil(
                text, [this](const SoftwareEntry& entry) { m_software.container.InsertOlderEntry(entry); }, m_stop);
            // Product Ids are taken from the newest list alone. A name found only in older lists
            // is unknown after a restart and gets a new Id when it comes back. Load holds the
            // software mutex here, which also guards m_productIds.
            if (const auto newest = m_software.container.GetNewestEntry())
            {
                for (const auto& product : newest->Data)
                {
                    m_productIds[product.Name] = product.Id;
                }
            }
            return usable;
        },
        &AssetTrackingStorageParser::WriteSoftwareProducts);
    Load(
        m_hardware,
        [this](const std::string& text) {
            return AssetTrackingStorageParser::ReadHardwareInfo(text, [this](const HardwareEntry& entry) {
                ThrowIfStopped();
                m_hardware.container.InsertOlderEntry(entry);
            });
        },
        &AssetTrackingStorageParser::WriteHardwareInfo);
}

void AssetTrackingStorage::ThrowIfStopped() const
{
    if (m_stop)
    {
        throw AssetTrackingStorageParser::Stopped{};
    }
}

void AssetTrackingStorage::SetLoaded()
{
    {
        // Changing the flag under the mutex keeps a waiter from missing it between its check and
        // its sleep.
        const std::lock_guard<std::mutex> lock(m_loadMutex);
        m_loaded = true;
    }
    m_loadChanged.notify_all();
}

bool AssetTrackingStorage::WaitUntilLoaded()
{
    std::unique_lock<std::mutex> lock(m_loadMutex);
    if (!m_loaded && !m_stop)
    {
        // The mutex is free while the line is logged, so the end of the load or a stop need not
        // wait for the log. Nothing is missed in the gap, as the wait below tests both flags
        // before it sleeps.
        lock.unlock();
        QV_LOG_FN(qvapplog::LogLevel::Verbose, L"waiting for the store files to be loaded");
        lock.lock();
    }
    m_loadChanged.wait(lock, [this] { return m_loaded || m_stop; });
    // A stop wins over a finished load: a handler woken by both turns its record away.
    return m_loaded && !m_stop;
}

// Losing the registration does not end a report under way. Its outcome is still recorded, but the
// SendNext that follows returns at once, so the remaining entries wait until the setting is true
// again.
void AssetTrackingStorage::OnRegistrationChanged()
{
    if (m_stop)
    {
        return;
    }
    const bool registered = m_settings->GetBool(m_registrationSettingName);
    m_system.reports->SetRegistered(registered);
    m_hardware.reports->SetRegistered(registered);
    m_software.reports->SetRegistered(registered);
    m_system.reports->SendNext();
    m_hardware.reports->SendNext();
    m_software.reports->SendNext();
}

// A record without a value is dropped. One that does not change the newest entry is dropped too if
// that entry has an outcome, and a failed report counts as one: after a failure the same record is
// not sent again. Otherwise the record is reported, either under the newest entry's ID or as a new
// entry.
void AssetTrackingStorage::HandleSystemInfo(const qvmonitoringlayer::SSystemInformation& info)
{
    // A record compares with the newest stored one.
    if (m_stop || !WaitUntilLoaded())
    {
        return;
    }
    boost::uuids::uuid id;
    boost::posix_time::ptime createdAt;
    {
        std::lock_guard<std::mutex> lock(m_system.mutex);
        if (!info.HasValue())
        {
            return;
        }
        const auto newest = m_system.container.GetNewestEntry();
        if (newest && !newest->Data.IsChangedBy(info))
        {
            if (newest->ReportState != NotReported)
            {
                return;
            }
            QV_LOG_OUTCOME(qvapplog::LogLevel::Info,
                           L"%1%: The last system info were not reported. Retry to send ID %2%: %3%", kSystemSignature,
                           IdText(newest->ID), qvmonitoringlayer::ToString(newest->Data));
            // The repeat keeps the entry's ID and date, so its outcome finds the entry. If an
            // earlier attempt did arrive and its answer was lost, the repeat may end as "already
            // exists", which the manager counts as reported.
            id = newest->ID;
            createdAt = newest->CreatedAt;
        }
        else
        {
            id = NewId();
            QV_LOG_OUTCOME(qvapplog::LogLevel::Info, L"%1%: System info changed. Storing with ID %2%: %3%",
                           kSystemSignature, IdText(id), qvmonitoringlayer::ToString(info));
            createdAt = CreationTime(m_clock);
            m_system.container.InsertEntry({id, info, createdAt, NotReported});
        }
    }
    // Called without the mutex, because an outcome that arrives during the call locks it again to
    // change the state. If another report of the kind is under way this does nothing; the entry
    // stays unreported in the container and is picked, oldest first, once that report has its
    // outcome.
    m_system.reports->Report(id, createdAt, info);
    ScheduleSave(&AssetTrackingStorage::m_system, &AssetTrackingStorage::SaveSystemInfo);
}

// Takes the same steps as HandleSystemInfo, on the hardware kind with its own mutex, so a change
// to the rules of one usually concerns the other.
void AssetTrackingStorage::HandleHardwareInfo(const qvmonitoringlayer::SHardwareInformation& info)
{
    // A record compares with the newest stored one.
    if (m_stop || !WaitUntilLoaded())
    {
        return;
    }
    boost::uuids::uuid id;
    boost::posix_time::ptime createdAt;
    {
        std::lock_guard<std::mutex> lock(m_hardware.mutex);
        if (!info.HasValue())
        {
            return;
        }
        const auto newest = m_hardware.container.GetNewestEntry();
        if (newest && !newest->Data.IsChangedBy(info))
        {
            if (newest->ReportState != NotReported)
            {
                return;
            }
            QV_LOG_OUTCOME(qvapplog::LogLevel::Info,
                           L"%1%: The last hardware info were not reported. Retry to send ID %2%: %3%",
                           kHardwareSignature, IdText(newest->ID), qvmonitoringlayer::ToString(newest->Data));
            id = newest->ID;
            createdAt = newest->CreatedAt;
        }
        else
        {
            id = NewId();
            QV_LOG_OUTCOME(qvapplog::LogLevel::Info, L"%1%: Hardware info changed. Storing with ID %2%: %3%",
                           kHardwareSignature, IdText(id), qvmonitoringlayer::ToString(info));
            createdAt = CreationTime(m_clock);
            m_hardware.container.InsertEntry({id, info, createdAt, NotReported});
        }
    }
    m_hardware.reports->Report(id, createdAt, info);
    ScheduleSave(&AssetTrackingStorage::m_hardware, &AssetTrackingStorage::SaveHardwareInfo);
}

// Works as the other two handlers do, with two differences: products get their Ids before the
// comparison, and an empty list is not turned away but compared and stored like any other.
void AssetTrackingStorage::HandleSoftwareProducts(const SSoftwareProducts& products)
{
    // A record compares with the newest stored one.
    if (m_stop || !WaitUntilLoaded())
    {
        return;
    }
    // A copy, as the Ids are filled in below; this completed list is what is compared, stored and
    // reported.
    SSoftwareProducts list = products;
    boost::uuids::uuid id;
    boost::posix_time::ptime createdAt;
    {
        std::lock_guard<std::mutex> lock(m_software.mutex);
        for (auto& product : list)
        {
            // try_emplace leaves a known Id alone and adds a nil one for a new name. If "A" first
            // comes without an Id, it gets a new one, X, and later lists that name "A" without an
            // Id get X again. Two products of the same name without Ids in one list share an Id.
            boost::uuids::uuid& known = m_productIds.try_emplace(product.Name, boost::uuids::uuid{}).first->second;
            if (product.Id.is_nil())
            {
                if (known.is_nil())
                {
                    known = NewId();
                }
                product.Id = known;
            }
            else
            {
                // An Id that comes with the product replaces the remembered one, and later
                // products of that name without an Id receive it.
                known = product.Id;
            }
        }
        const auto newest = m_software.container.GetNewestEntry();
        if (newest && qvmonitoringlayer::IsSameSoftwareList(newest->Data, list))
        {
            if (newest->ReportState != NotReported)
            {
                return;
            }
            QV_LOG_OUTCOME(qvapplog::LogLevel::Info,
                           L"%1%: The last software info were not reported. Retry to send ID %2%", kSoftwareSignature,
                           IdText(newest->ID));
            id = newest->ID;
            createdAt = newest->CreatedAt;
        }
        else
        {
            id = NewId();
            // One line for the change; the products themselves only at the
            // debug level (thousands of lines every run otherwise).
            QV_LOG_OUTCOME(qvapplog::LogLevel::Info, L"%1%: Software products changed. Storing with ID %2%",
                           kSoftwareSignature, IdText(id));
            for (const auto& product : list)
            {
                QV_LOG(qvapplog::LogLevel::Debug, L"%1%: %2%", kSoftwareSignature,
                       qvmonitoringlayer::ToString(product));
            }
            createdAt = CreationTime(m_clock);
            m_software.container.InsertEntry({id, list, createdAt, NotReported});
        }
    }
    m_software.reports->Report(id, createdAt, list);
    ScheduleSave(&AssetTrackingStorage::m_software, &AssetTrackingStorage::SaveSoftwareProducts);
}

// Callers change the container first and then call this. Save clears saveScheduled before it takes
// its snapshot, so a flag found set belongs to a save whose snapshot is still to come and will
// hold the change. Three changes made before the executor gets to the save thus cost one write.
template <typename T>
void AssetTrackingStorage::ScheduleSave(Kind<T> AssetTrackingStorage::*member, void (AssetTrackingStorage::*save)())
{
    ((*this).*member).changed = true;
    if (((*this).*member).saveScheduled.exchange(true))
    {
        return;
    }
    std::weak_ptr<AssetTrackingStorage> weak = weak_from_this();
    // Holds the store weakly, so a waiting save does not keep it alive; the final writes of
    // Shutdown are the ones that do.
    m_executor->Post([weak, save]() {
        if (const auto self = weak.lock())
        {
            ((*self).*save)();
        }
    });
}

// Works on the caller's snapshot without the mutex, as building the text can take long, and locks
// only to take out what was left out. Afterwards `entries` and the returned text hold the same
// entries.
template <typename T>
std::string AssetTrackingStorage::Fit(Kind<T>& kind, std::vector<AssetTrackingStorageEntry<T>>& entries,
                                      std::size_t bound,
                                      std::string (*write)(const std::vector<AssetTrackingStorageEntry<T>>&),
                                      FitWhen when)
{
    const std::size_t count = entries.size();
    std::size_t place = 0;
    std::map<boost::uuids::uuid, std::uint64_t> ages;
    // Ranks come from the position and not from CreatedAt. With three entries the newest gets 3 -
    // 0 = 3, the next 2 and the oldest 1. They are worked out before the call below, which takes
    // entries out of the vector and so shifts the positions.
    for (const auto& entry : entries)
    {
        // Newest first: the last is the oldest.
        ages[entry.ID] = count - place++;
    }
    std::vector<AssetTrackingStorageEntry<T>> removed;
    std::string text = WriteWithinBound(
        kind.path, bound, entries, write,
        [&ages](const AssetTrackingStorageEntry<T>& entry) {
            const FitGroup group = entry.ReportState == Reported       ? FitGroup::Reported
                                   : entry.ReportState == ReportFailed ? FitGroup::Failed
                                                                       : FitGroup::Unreported;
            return FitRank{group, ages[entry.ID]};
        },
        removed, when);
    // Entries are removed one by one by ID; replacing the container with the snapshot would lose a
    // record that came in after it was taken.
    if (!removed.empty())
    {
        std::lock_guard<std::mutex> lock(kind.mutex);
        for (const auto& entry : removed)
        {
            kind.container.RemoveEntry(entry.ID);
        }
    }
    return text;
}

// Writes one kind's file and leaves its flags telling how that went; a failure is logged, marked
// and left to the retry tick. keptBytes can only shrink here: with 900 kept, a text of 700 lowers
// it to 700, and a later text of 1000 leaves it at 700.
template <typename T>
void AssetTrackingStorage::Save(Kind<T>& kind, std::string (*write)(const std::vector<AssetTrackingStorageEntry<T>>&))
{
    // Cleared first: a change after the snapshot schedules the next save.
    kind.saveScheduled = false;
    if (!kind.fileLoaded)
    {
        // What the file holds is not in the container yet: writing the
        // container would lose it.
        return;
    }
    // Set before the changed flag clears, so that a change is never seen
    // written before it is.
    const bool changes = kind.changed;
    kind.writing = changes;
    // A change made from here on sets the flag again, and a successful write leaves it set. That
    // change counts as unwritten until the save it scheduled has run, even if this snapshot
    // happens to hold it.
    kind.changed = false;
    bool written = false;
    // Nothing may leave a save: the final saves and the controller's stop
    // run one after the other on its strand.
    try
    {
        std::vector<AssetTrackingStorageEntry<T>> entries;
        {
            std::lock_guard<std::mutex> lock(kind.mutex);
            // Entries past their lifetime leave just before the snapshot, so the container and the
            // file lose them together. Ageing alone schedules no save: an old entry stays until
            // the next one runs.
            kind.container.RemoveOldEntries(m_reportedLifetime, m_failedLifetime);
            entries = kind.container.GetEntriesNewestFirst();
        }
        // The next start must be able to read what is written, and what
        // this start read is written whole; an entry left out leaves the
        // container too, so that nothing is reported that the file lacks.
        const std::string text =
            Fit(kind, entries, StoreSaveBound(kind.maxBytes, kind.keptBytes), write, FitWhen::Save);
        // What the start kept goes out of it as it goes out of the file.
        kind.keptBytes = std::min<std::size_t>(kind.keptBytes, text.size());
        // Moving the file aside is tried again at every save. Until it works nothing is written,
        // and the save counts as failed, which arms the next try.
        if (kind.fileInTheWay)
        {
            kind.fileInTheWay = !StoreFile::MoveAside(kind.path);
        }
        written = !kind.fileInTheWay && StoreFile::Write(kind.path, text);
    }
    catch (const std::exception& e)
    {
        QV_LOG_FN_OUTCOME(qvapplog::LogLevel::Error, L"saving %1% failed: %2%", kind.path.wstring(),
                          qvstd::Utf8ToWide(e.what()));
    }
    kind.writeFailed = !written;
    // Put back before `writing` clears, so the unwritten change is marked by one flag or the other
    // throughout. A failed save that had no change to write leaves the flag alone.
    if (!written && changes)
    {
        kind.changed = true;
    }
    kind.writing = false;
    // After a stop ArmRetry returns at once, so a final write that fails is not repeated; its
    // flags stay set for GetBacklog.
    if (!written)
    {
        ArmRetry();
    }
}

// The three saves are virtual, and the posted saves, the retry tick and the shutdown all go
// through them, so an override takes effect in each case.
void AssetTrackingStorage::SaveSystemInfo()
{
    Save(m_system, &AssetTrackingStorageParser::WriteSystemInfo);
}

void AssetTrackingStorage::SaveSoftwareProducts()
{
    Save(m_software, &AssetTrackingStorageParser::WriteSoftwareProducts);
}

void AssetTrackingStorage::SaveHardwareInfo()
{
    Save(m_hardware, &AssetTrackingStorageParser::WriteHardwareInfo);
}

// Also reached from report completions, which may run on any thread. One timer serves the three
// kinds, and the tick finds out from their flags what is left to do.
void AssetTrackingStorage::ArmRetry()
{
    if (m_stop)
    {
        return;
    }
    std::weak_ptr<AssetTrackingStorage> weak = weak_from_this();
    m_retry->Arm([weak]() {
        if (const auto self = weak.lock())
        {
            self->OnRetryTick();
        }
    });
}

// Repeats only the writes that failed, then offers unreported entries. A save that fails again
// arms the next tick itself, and SendNext returns if a report of its kind is still under way.
void AssetTrackingStorage::OnRetryTick()
{
    if (m_stop)
    {
        return;
    }
    if (m_system.writeFailed)
    {
        SaveSystemInfo();
    }
    if (m_software.writeFailed)
    {
        SaveSoftwareProducts();
    }
    if (m_hardware.writeFailed)
    {
        SaveHardwareInfo();
    }
    // Initialize makes the three managers together, so the first stands for all; it is null if
    // Initialize did not run.
    if (m_system.reports)
    {
        m_system.reports->SendNext();
        m_hardware.reports->SendNext();
        m_software.reports->SendNext();
    }
}

// New work is shut out before the final writes are queued. The managers drop outcomes that arrive
// after SetStopping, so an entry whose report was under way is written as unreported and offered
// again at the next start.
void AssetTrackingStorage::Shutdown()
{
    {
        // Under the load mutex, so that a handler waiting for the load sees it.
        const std::lock_guard<std::mutex> lock(m_loadMutex);
        m_stop = true;
    }
    m_loadChanged.notify_all();
    m_retry->Cancel();
    if (m_system.reports)
    {
        m_system.reports->SetStopping();
        m_hardware.reports->SetStopping();
        m_software.reports->SetStopping();
    }
    // On the executor already (the controller's shutdown) the final writes
    // are done when this returns; otherwise they hold the store until they
    // ran, so an owner letting go right after loses nothing.
    m_executor->Dispatch([self = shared_from_this()]() {
        self->SaveSystemInfo();
        self->SaveSoftwareProducts();
        self->SaveHardwareInfo();
    });
}

// Adds to what earlier kinds left in `backlog`. With two reported and three unreported entries and
// a change to write, the count grows by three; if that change is merely waiting for its save,
// fileBehind is not set by it.
template <typename T>
void AssetTrackingStorage::AddBacklog(const Kind<T>& kind, qvpelmoramonitoring::StoreBacklog& backlog)
{
    // A kind never loaded is never written: its file lacks nothing it held.
    // A write that failed without a change to write loses nothing either.
    if (!kind.fileLoaded || !(kind.changed || kind.writing))
    {
        return;
    }
    backlog.fileBehind = backlog.fileBehind || kind.writing || kind.writeFailed;
    // The entries not reported yet: the file may hold some of them already,
    // it is not known which.
    std::lock_guard<std::mutex> lock(kind.mutex);
    // The mutex is held for the whole count, so the states of a kind are all read at one moment.
    for (const auto& entry : kind.container.GetEntriesNewestFirst())
    {
        backlog.pendingResults += entry.ReportState == NotReported ? 1 : 0;
    }
}

// The kinds are looked at one after the other, each under its own mutex, so the sum is not a
// single moment across all three.
qvpelmoramonitoring::StoreBacklog AssetTrackingStorage::GetBacklog() const
{
    qvpelmoramonitoring::StoreBacklog backlog;
    AddBacklog(m_system, backlog);
    AddBacklog(m_hardware, backlog);
    AddBacklog(m_software, backlog);
    return backlog;
}

// Returns a copy made under the mutex, as the other two getters do; later changes to the container
// do not show in it.
std::vector<SystemEntry> AssetTrackingStorage::GetSystemEntries() const
{
    std::lock_guard<std::mutex> lock(m_system.mutex);
    return m_system.container.GetEntriesNewestFirst();
}

std::vector<HardwareEntry> AssetTrackingStorage::GetHardwareEntries() const
{
    std::lock_guard<std::mutex> lock(m_hardware.mutex);
    return m_hardware.container.GetEntriesNewestFirst();
}

std::vector<SoftwareEntry> AssetTrackingStorage::GetSoftwareEntries() const
{
    std::lock_guard<std::mutex> lock(m_software.mutex);
    return m_software.container.GetEntriesNewestFirst();
}

}  // namespace qvassettracking
