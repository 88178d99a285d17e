// The executable checks with fake providers, a fake clock, a manual
// executor, strand and timers: gating, averaging, forced results, report
// options, busy skips, and each check's evaluation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "foundation/testing/CapturingLogSink.h"
#include "monitoring/qvpelmoramonitoring/CPUCheck.h"
#include "monitoring/qvpelmoramonitoring/DiskSpaceCheck.h"
#include "monitoring/qvpelmoramonitoring/MemoryCheck.h"
#include "monitoring/qvpelmoramonitoring/ProcessCheck.h"
#include "monitoring/tests/CheckTestSupport.h"
#include "monitoringdata/qvproviderapi/CheckResultData.h"

namespace
{

using namespace qvpelmoramonitoring;
using namespace checktest;
namespace MD = qvproviderapi::MonitoringData;
using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::seconds;

// The two versions differ in their last digit alone; tests that replace a definition tell by it
// which one a result was measured for.
const boost::uuids::uuid kCheckId = Uuid("0c9a6c1e-7a8b-4c5d-9e0f-112233445566");
const boost::uuids::uuid kVersion = Uuid("5b7e0c3a-1111-4222-8333-944455556666");
const boost::uuids::uuid kVersion2 = Uuid("5b7e0c3a-1111-4222-8333-944455556667");

class FakeMemoryProvider : public IMemoryDataProvider
{
public:
    // Hands out the queued readings in order, then repeats the fallback. With neither set it
    // returns nullopt, which a check sees as statistics it could not get.
    std::optional<MemoryStatistics> GetMemoryStatistics() override
    {
        if (next.empty())
        {
            return fallback;
        }
        auto value = next.front();
        next.pop_front();
        return value;
    }
    std::deque<std::optional<MemoryStatistics>> next;
    std::optional<MemoryStatistics> fallback;
};

MemoryStatistics AvailableMB(std::uint64_t available, std::uint64_t total = 16000)
{
    // The shift by 20 turns MB into the bytes a provider reports: 500 becomes 524288000.
    return {available << 20, total << 20};
}

// The minimum is in MB. A durationMin of 0 switches the holding back of failures off, so each run
// delivers; tests of a single evaluation rely on that.
std::shared_ptr<qvmonitoringlayer::MemoryCheckDefinition> MemoryDefinition(std::uint64_t minimum,
                                                                           std::uint32_t durationMin,
                                                                           std::optional<bool> average = std::nullopt)
{
    auto d = std::make_shared<qvmonitoringlayer::MemoryCheckDefinition>();
    d->CheckID = kCheckId;
    d->CheckType = 9;
    d->MinimumAvailable = minimum;
    d->DurationMin = durationMin;
    d->UseAverageValue = average;
    return d;
}

// Checks built on this fixture call back into clock and results, so none of them may run once the
// fixture is gone.
class CheckFixture : public testing::Test
{
protected:
    // Each call takes a new clock function, so a check made later in a test counts its elapsed
    // time from its own creation, while the recorder, provider and executor are shared with
    // earlier checks.
    std::shared_ptr<MemoryCheck> MakeMemory(std::shared_ptr<qvmonitoringlayer::Check> definition, bool newCheck = false)
    {
        return std::make_shared<MemoryCheck>(std::move(definition), kVersion, results.Callback(), clock.Function(),
                                             newCheck, memory, executor);
    }
    // A reading that hangs (parked instead of run): the worker comes back
    // while the check stays busy, later ticks start no second reading, and
    // the reading finishes the run when it returns at last.
    void ExpectAHungReadingKeepsOnlyTheCheckBusy(ExecutableCheck& check, std::vector<std::function<void()>>& parked)
    {
        qvtesting::CapturingLogSink log;
        Tick(check);
        // Getting here at all shows that the worker gave up waiting, since RunAll returns after
        // its handlers have returned. The callers pass a limit of 0 ms for this.
        EXPECT_EQ(executor->Pending(), 0u);
        EXPECT_TRUE(check.IsBusy());
        EXPECT_TRUE(log.Contains(200, L"the check stays busy")) << log.Dump();
        EXPECT_EQ(results.Size(), 0u);
        // This start finds the check still busy, so it must not park a second reading.
        Tick(check);
        EXPECT_EQ(parked.size(), 1u);
        // The reading returns on the test's thread. The executor is not drained again before the
        // result is checked, so the job itself has to finish the run and deliver.
        parked.front()();
        // ASSERT_EQ leaves this helper and not the test, so a caller goes on even when this fails.
        ASSERT_EQ(results.Size(), 1u);
        EXPECT_EQ(results.Last().result.GetState(), MD::CheckResultState::Ok);
        EXPECT_FALSE(check.IsBusy());
    }

    // One timer tick: start, then let the executor run.
    void Tick(ExecutableCheck& check, boost::posix_time::time_duration advance = minutes(1))
    {
        check.Start();
        executor->RunAll();
        // The clock moves after the run: the first tick measures at minute 0, the fourth at minute
        // 3. After a tick the run's own date is therefore clock.now less the advance.
        clock.now += advance;
    }

    FakeClock clock;
    ResultRecorder results;
    std::shared_ptr<ManualDispatcher> executor = std::make_shared<ManualDispatcher>();
    std::shared_ptr<FakeMemoryProvider> memory = std::make_shared<FakeMemoryProvider>();
};

// ---- the base ----------------------------------------------------------------------------------

TEST_F(CheckFixture, EmptyCallbackOrClockIsRefused)
{
    // The constructor itself must throw, long before a run would call the empty function on the
    // executor's thread.
    EXPECT_THROW(MemoryCheck(MemoryDefinition(1, 0), kVersion, nullptr, clock.Function(), false, memory, executor),
                 std::bad_function_call);
    EXPECT_THROW(MemoryCheck(MemoryDefinition(1, 0), kVersion, results.Callback(), nullptr, false, memory, executor),
                 std::bad_function_call);
}

TEST_F(CheckFixture, UngatedDeliversEveryResultAtOnce)
{
    // With DurationMin 0 there is no window: three failing runs give three results, and none is
    // dropped for being the same as the one before.
    auto check = MakeMemory(MemoryDefinition(8000, 0));
    memory->fallback = AvailableMB(100);
    for (int i = 0; i < 3; ++i)
    {
        Tick(*check);
    }
    ASSERT_EQ(results.Size(), 3u);
    for (const auto& r : results.Results())
    {
        EXPECT_EQ(r.result.GetState(), MD::CheckResultState::Failing);
        EXPECT_EQ(r.result.GetPolicyCheckID(), kCheckId);
        EXPECT_EQ(r.result.GetPolicyVersionID(), kVersion);
    }
    EXPECT_FALSE(check->IsBusy());
}

TEST_F(CheckFixture, GatedFailureIsHeldBackForDurationMin)
{
    auto check = MakeMemory(MemoryDefinition(8000, 3));
    memory->fallback = AvailableMB(100);
    const auto firstFailure = clock.now;
    // 0, 1, 2 minutes: held back; 3 minutes: delivered.
    for (int i = 0; i < 3; ++i)
    {
        Tick(*check);
        EXPECT_EQ(results.Size(), 0u) << "tick " << i;
        EXPECT_FALSE(check->IsBusy());
    }
    Tick(*check);
    ASSERT_EQ(results.Size(), 1u);
    // The date is that of the delivering run at minute 3, not of the failure that opened the
    // window at minute 0.
    EXPECT_EQ(results.Last().result.GetCreated(), firstFailure + minutes(3));
    // The window closed with the delivery: the next failure opens a new one.
    Tick(*check);
    EXPECT_EQ(results.Size(), 1u);
    // An ok result is delivered at once and closes the window.
    memory->next.push_back(AvailableMB(9000));
    Tick(*check);
    ASSERT_EQ(results.Size(), 2u);
    EXPECT_EQ(results.Last().result.GetState(), MD::CheckResultState::Ok);
}

TEST_F(CheckFixture, StopClosesTheFailureWindow)
{
    auto check = MakeMemory(MemoryDefinition(8000, 2));
    memory->fallback = AvailableMB(100);
    Tick(*check);
    Tick(*check);
    // Without this stop the next tick would deliver, as it runs at minute 2 and the window opened
    // at minute 0. With it the ticks at minutes 2 and 3 are held back and the one at minute 4
    // delivers.
    check->Stop(false);
    Tick(*check);  // opens a fresh window at minute 2
    Tick(*check);
    EXPECT_EQ(results.Size(), 0u);
    Tick(*check);
    EXPECT_EQ(results.Size(), 1u);
}

// The wall clock is set back or ahead while a failure is held back: the
// window still lasts DurationMin as time passes, and the result carries the
// date of the clock as it now stands.
TEST_F(CheckFixture, FailureWindowIgnoresStepsOfTheDate)
{
    const boost::posix_time::time_duration steps[] = {-hours(1), hours(24), -hours(25)};
    for (const auto step : steps)
    {
        SCOPED_TRACE(boost::posix_time::to_simple_string(step));
        results.Clear();
        // A new check per round starts with no open window. The clock keeps the steps of earlier
        // rounds, so the elapsed counts begin at 1000, 1001 and 977 hours; the window depends on
        // differences alone.
        auto check = MakeMemory(MemoryDefinition(8000, 3));
        memory->fallback = AvailableMB(100);
        Tick(*check);
        // The step falls inside an open window. Measured by the date, a step of 24 hours would
        // deliver on the next tick, and a step back would hold the failure past the fourth tick.
        clock.Step(step);
        Tick(*check);
        Tick(*check);
        EXPECT_EQ(results.Size(), 0u) << "delivered before three minutes of failure";
        Tick(*check);
        ASSERT_EQ(results.Size(), 1u) << "held back past three minutes of failure";
        EXPECT_EQ(results.Last().result.GetCreated(), clock.now - minutes(1));
    }
}

TEST_F(CheckFixture, DiskSpaceIsNeverGated)
{
    // The disk checks in these tests carry type 2, so their DurationMin has no effect whatever its
    // value.
    EXPECT_FALSE(ExecutableCheck::IsGatedType(2));
    EXPECT_FALSE(ExecutableCheck::IsGatedType(11));
    for (const int type : {0, 1, 3, 5, 8, 9, 10, 13, 14, 18})
    {
        EXPECT_TRUE(ExecutableCheck::IsGatedType(type)) << type;
    }
}

TEST_F(CheckFixture, ForcedOnlyForTheFirstResultAfterReplacement)
{
    auto check = MakeMemory(MemoryDefinition(8000, 0));
    memory->fallback = AvailableMB(9000);
    Tick(*check);
    // 9000 MB pass both the old minimum of 8000 and the new one of 7000. The state does not
    // change, so force is what marks the first result under the new definition.
    check->ReplaceDefinition(MemoryDefinition(7000, 0), kVersion2);
    EXPECT_TRUE(check->IsForced());
    Tick(*check);
    Tick(*check);
    const auto all = results.Results();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_FALSE(all[0].force);
    EXPECT_TRUE(all[1].force);
    EXPECT_EQ(all[1].result.GetPolicyVersionID(), kVersion2);
    // Delivering the forced result used the flag up; the same definition now reports normally.
    EXPECT_FALSE(all[2].force);
}

TEST_F(CheckFixture, NewCheckOptionOnlyOnTheFirstDeliveredResult)
{
    auto check = MakeMemory(MemoryDefinition(8000, 2), true);
    memory->fallback = AvailableMB(100);
    Tick(*check);  // held back: the option stays for the delivered one
    Tick(*check);
    Tick(*check);  // delivered at minute 2
    Tick(*check);
    Tick(*check);
    Tick(*check);  // delivered at minute 5
    const auto all = results.Results();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].options, MD::kReportOptionNewPolicyCheck);
    // The delivery at minute 2 closed the window and the failure at minute 3 opened the next,
    // which ends at minute 5. By then the option is spent.
    EXPECT_EQ(all[1].options, 0u);
}

TEST_F(CheckFixture, StartWhileBusyIsSkipped)
{
    // A provider that starts another run of the same check while it reads.
    auto check = MakeMemory(MemoryDefinition(1, 0));
    int reads = 0;
    struct Reentrant : IMemoryDataProvider
    {
        std::function<void()> during;
        int* reads;
        std::optional<MemoryStatistics> GetMemoryStatistics() override
        {
            ++*reads;
            during();
            // 1024 of 2048 MB against a minimum of 1, so a run that is not skipped delivers ok.
            // The unsigned 2u matters: 2 << 30 does not fit a 32-bit int.
            return MemoryStatistics{1 << 30, 2u << 30};
        }
    };
    auto provider = std::make_shared<Reentrant>();
    provider->reads = &reads;
    auto busyCheck = std::make_shared<MemoryCheck>(MemoryDefinition(1, 0), kVersion, results.Callback(),
                                                   clock.Function(), false, provider, executor);
    // Set after the check exists, because the reading calls back into the very check that asked
    // for it.
    provider->during = [&]() {
        EXPECT_TRUE(busyCheck->IsBusy());
        // Execute enters the check at once, where Start would just queue. It is given the current
        // run, so it cannot be turned away as belonging to a stopped one. Were it not skipped as
        // busy, the reading would call itself without end.
        busyCheck->Execute(busyCheck->CurrentRun());
    };
    // Start queues a run but does not make the check busy; that happens when the run begins. So
    // both starts are accepted here.
    busyCheck->Start();
    busyCheck->Start();
    executor->RunAll();
    // Two queued starts run one after the other; each nested start is skipped.
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(results.Size(), 2u);
}

TEST_F(CheckFixture, StartNeedsSharedOwnership)
{
    // A check on the stack has no shared_ptr owner, and Start needs one to share. Create checks
    // with std::make_shared.
    MemoryCheck check(MemoryDefinition(1, 0), kVersion, results.Callback(), clock.Function(), false, memory, executor);
    EXPECT_THROW(check.Start(), std::bad_weak_ptr);
}

// ---- memory --------------------------------------------------------------------------------------

TEST_F(CheckFixture, MemoryEvaluation)
{
    struct Case
    {
        const char* name;
        std::optional<MemoryStatistics> statistics;
        std::uint64_t minimum;
        std::uint32_t state;
        std::uint64_t totalMB;
        std::uint64_t availableMB;
    };
    // States are 1 for ok, 2 for failing and 3 for an evaluation that failed. In the first case
    // 8021012 KiB are 7833.02 MB and 16318504 KiB are 15936.04 MB, both cut to whole MB; about
    // 50.8 percent is in use, which the log gives as 51.
    const Case cases[] = {
        {"example from meminfo", MemoryStatistics{8021012ull * 1024, 16318504ull * 1024}, 8000, 2, 15936, 7833},
        {"equal passes", AvailableMB(500), 500, 1, 16000, 500},
        {"no statistics", std::nullopt, 1, 3, 0, 0},
        {"total 0 is an evaluation failure", MemoryStatistics{0, 0}, 1, 3, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        results.Clear();
        qvtesting::CapturingLogSink log;
        memory->next = {c.statistics};
        auto check = MakeMemory(MemoryDefinition(c.minimum, 0));
        Tick(*check);
        ASSERT_EQ(results.Size(), 1u);
        EXPECT_EQ(results.Last().result.GetState(), c.state);
        MD::MemoryCheckResultData data;
        MD::FromByteArray(results.Last().result.GetAdditionalData(), data);
        EXPECT_EQ(data.TotalMemory, c.totalMB);
        EXPECT_EQ(data.AvailableMemory, c.availableMB);
        // The text below holds the numbers of the first case, the one case with state 2. Another
        // failing case would need a text of its own.
        if (c.state == 2)
        {
            EXPECT_TRUE(log.Contains(70, L"51 % memory load, 7833 of 15936 MB of memory available")) << log.Dump();
        }
    }
}

TEST_F(CheckFixture, MemoryAverageOverTheGatedWindow)
{
    auto check = MakeMemory(MemoryDefinition(8000, 2, true));
    // The runs at minutes 0, 1 and 2 all fail, and the third delivers the mean of the window: (100
    // + 200 + 600) / 3 = 300. The last reading alone would give 600.
    memory->next = {AvailableMB(100), AvailableMB(200), AvailableMB(600)};
    Tick(*check);
    Tick(*check);
    Tick(*check);
    ASSERT_EQ(results.Size(), 1u);
    MD::MemoryCheckResultData data;
    MD::FromByteArray(results.Last().result.GetAdditionalData(), data);
    EXPECT_EQ(data.AvailableMemory, 300u);
}

// ---- process -----------------------------------------------------------------------------------

class FakeProcessProvider : public IProcessDataProvider
{
public:
    // Records the name it was asked for, so a test can see that the definition's process reaches
    // the provider. An unset answer means that the provider could not tell.
    std::optional<bool> IsProcessRunning(const std::string& name) override
    {
        asked = name;
        return answer;
    }
    std::optional<bool> answer;
    std::string asked;
};

TEST_F(CheckFixture, ProcessStates)
{
    struct Case
    {
        std::optional<bool> running;
        bool alertOnRunning;
        std::uint32_t state;
    };
    // The check fails when running equals alertOnRunning: a process that should run is absent, or
    // one that should not run is there. An unknown answer gives state 3 whatever the flag says.
    const Case cases[] = {
        {false, false, 2}, {false, true, 1}, {true, true, 2}, {true, false, 1}, {std::nullopt, false, 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "running " << (c.running ? int(*c.running) : -1) << " alert "
                                        << c.alertOnRunning);
        results.Clear();
        auto provider = std::make_shared<FakeProcessProvider>();
        provider->answer = c.running;
        auto d = std::make_shared<qvmonitoringlayer::ProcessCheckDefinition>();
        d->CheckID = kCheckId;
        d->CheckType = 10;
        d->Process = "sshd";
        d->AlertOnRunning = c.alertOnRunning;
        auto check = std::make_shared<ProcessCheck>(d, kVersion, results.Callback(), clock.Function(), false, provider,
                                                    executor);
        Tick(*check);
        ASSERT_EQ(results.Size(), 1u);
        EXPECT_EQ(results.Last().result.GetState(), c.state);
        EXPECT_EQ(provider->asked, "sshd");
        EXPECT_EQ(results.Last().result.GetAdditionalData().size(), 0u);
    }
}

// The first reading is held at a gate; later ones answer at once.
class GatedProcessProvider : public IProcessDataProvider
{
public:
    std::optional<bool> IsProcessRunning(const std::string&) override
    {
        // exchange returns the old value, so exactly one caller sees false and waits. The second
        // run must get through: the test drains it on the thread that later opens the gate.
        if (!m_held.exchange(true))
        {
            gate.Arrive();
        }
        return true;
    }
    Gate gate;

private:
    std::atomic<bool> m_held{false};
};

// With a provider that answers true, false here gives an ok result and true a failing one, so the
// state tells which definition a run was judged by.
std::shared_ptr<qvmonitoringlayer::ProcessCheckDefinition> ProcessDefinition(bool alertOnRunning)
{
    auto d = std::make_shared<qvmonitoringlayer::ProcessCheckDefinition>();
    d->CheckID = kCheckId;
    d->CheckType = 10;
    d->Process = "sshd";
    d->AlertOnRunning = alertOnRunning;
    return d;
}

// A run is still reading when the container stops the check: to give it a
// new definition (and start it again at once), or for good. What the old run
// then measures belongs to no current definition and is never delivered.
TEST_F(CheckFixture, ARunOverlappedByAStopDeliversNothing)
{
    for (const bool modified : {true, false})
    {
        SCOPED_TRACE(modified ? "modified" : "stopped");
        results.Clear();
        auto provider = std::make_shared<GatedProcessProvider>();
        // The process runs: ok for the old definition, failing for the new.
        auto check = std::make_shared<ProcessCheck>(ProcessDefinition(false), kVersion, results.Callback(),
                                                    clock.Function(), false, provider, executor);
        check->Start();
        // A second thread drains the executor, because the first reading blocks at the gate and
        // the test's thread has to stay free to stop the check.
        std::thread oldRun([&]() { executor->RunAll(); });
        // The stop has to fall inside the reading. Stopping before the run reaches the provider
        // would exercise another case.
        if (!provider->gate.WaitForArrival())
        {
            // The run uses this frame: let it end before the test does.
            provider->gate.Open();
            // FAIL returns from the test, and destroying a std::thread that is still joinable
            // would end the whole program.
            oldRun.join();
            FAIL() << "the run never read";
        }

        check->Stop(false);
        if (modified)
        {
            check->ReplaceDefinition(ProcessDefinition(true), kVersion2);
            check->Start();
            executor->RunAll();  // the new run, while the old one still reads
        }
        provider->gate.Open();
        oldRun.join();

        if (modified)
        {
            // One result, from the new run. One more from the old run would be ok under kVersion,
            // so the count, the state and the version each show a mix-up.
            ASSERT_EQ(results.Size(), 1u);
            EXPECT_EQ(results.Last().result.GetState(), MD::CheckResultState::Failing);
            EXPECT_EQ(results.Last().result.GetPolicyVersionID(), kVersion2);
            EXPECT_TRUE(results.Last().force);
        }
        else
        {
            EXPECT_EQ(results.Size(), 0u);
        }
        EXPECT_FALSE(check->IsBusy());
        // The check runs normally afterwards.
        Tick(*check);
        // The provider's one held reading is used up, so this tick reads without waiting and adds
        // one result to the earlier 1 or 0.
        EXPECT_EQ(results.Size(), modified ? 2u : 1u);
    }
}

// The walk reads files other processes name, which may sit on a dead
// mount: it runs on a thread of its own and the worker does not wait for it
// beyond its time; the walk finishes the run when it returns.
TEST_F(CheckFixture, HungProcessWalkKeepsOnlyThatCheckBusy)
{
    auto provider = std::make_shared<FakeProcessProvider>();
    provider->answer = true;
    // Holds readings instead of running them: the check's launcher puts its job here, and with a
    // limit of 0 ms the worker leaves at once. Calling a stored job later is the hung reading
    // coming back.
    std::vector<std::function<void()>> parked;
    auto check = std::make_shared<ProcessCheck>(
        ProcessDefinition(false), kVersion, results.Callback(), clock.Function(), false, provider, executor,
        [&](std::function<void()> job) { parked.push_back(std::move(job)); }, std::chrono::milliseconds(0));
    ExpectAHungReadingKeepsOnlyTheCheckBusy(*check, parked);
}

// ---- disk space --------------------------------------------------------------------------------

class FakeDiskProvider : public IDiskSpaceDataProvider
{
public:
    DiskSpaceProperties GetDiskSpaceProperties(const std::string& drive) override
    {
        asked = drive;
        return properties;
    }
    DiskSpaceProperties properties;
    std::string asked;
};

// A successful reading with sizes in bytes. The qualified DiskSpaceProperties::Measured below is a
// status value, not a call of this function.
DiskSpaceProperties Measured(std::uint64_t freeSpace, std::uint64_t capacity)
{
    DiskSpaceProperties p;
    p.Present = true;
    p.Status = DiskSpaceProperties::Measured;
    p.FreeSpace = freeSpace;
    p.Capacity = capacity;
    return p;
}

DiskSpaceProperties WithStatus(std::uint32_t status)
{
    DiskSpaceProperties p;
    p.Status = status;
    return p;
}

TEST_F(CheckFixture, DiskSpaceEvaluation)
{
    constexpr std::uint64_t GiB = 1ull << 30;
    struct Case
    {
        const char* name;
        std::string drive;
        std::string unit;
        std::uint32_t space;
        DiskSpaceProperties properties;
        std::uint32_t state;
        std::uint32_t subType;
        const wchar_t* logged;
    };
    // 2147483647 bytes are one short of 2 GiB, so they count as 1 GB and miss the required 2. A
    // requirement of 150 percent cannot be met even by an empty volume. In the last percentage
    // case about three quarters are free, which passes 50, but multiplying such a size by 100 in
    // 64 bits would overflow. Sub type 1 goes with a completed comparison, 2 with a path that is
    // no mount point and 0 with the cases of state 3.
    const Case cases[] = {
        {"5 % free of 100 GiB", "/", "%", 10, Measured(5 * GiB, 100 * GiB), 2, 1, L"5% is less than required"},
        {"exactly 10 % passes", "/", "%", 10, Measured(10 * GiB, 100 * GiB), 1, 1, L"10% available"},
        {"GB rounded down", "/", "GB", 2, Measured(2147483647, 100 * GiB), 2, 1, L"1GB is less than required"},
        {"MB equal passes", "/", "MB", 1024, Measured(GiB, 100 * GiB), 1, 1, L"1024MB remaining"},
        {"lower-case unit is invalid", "/", "mb", 1, Measured(GiB, GiB), 3, 0, L"Unexpected unit supplied mb"},
        {"empty drive", "", "MB", 1, Measured(GiB, GiB), 3, 0, L"Invalid check parameters received"},
        {"not a mount point", "/x", "MB", 1, WithStatus(2), 5, 2, nullptr},
        {"empty fstab", "/", "MB", 1, WithStatus(1), 3, 0, L"No fixed drives detected"},
        {"statvfs failed", "/", "MB", 1, WithStatus(3), 3, 0, L"Unable to determine free storage on drive"},
        {"unknown status", "/", "MB", 1, WithStatus(9), 3, 0, L"Unknown error occured"},
        {"percent of zero capacity", "/", "%", 1, Measured(0, 0), 3, 0, L"free storage percentage"},
        {"percent above 100 always fails", "/", "%", 150, Measured(GiB, GiB), 2, 1,
         L"Invalid policy percentage value detected (150)"},
        {"free above capacity", "/", "MB", 1, Measured(2 * GiB, GiB), 1, 1, L"is greater than indicated capacity"},
        {"huge volume percentage does not wrap", "/", "%", 50,
         Measured(std::numeric_limits<std::uint64_t>::max() / 4 * 3, std::numeric_limits<std::uint64_t>::max()), 1, 1,
         nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        results.Clear();
        qvtesting::CapturingLogSink log;
        auto provider = std::make_shared<FakeDiskProvider>();
        provider->properties = c.properties;
        auto d = std::make_shared<qvmonitoringlayer::DiskspaceCheckDefinition>();
        d->CheckID = kCheckId;
        d->CheckType = 2;
        d->Drive = c.drive;
        d->Unit = c.unit;
        d->Space = c.space;
        d->DurationMin = 30;  // ignored: never gated
        // This launcher runs the reading inline on the test's thread, so the result is there after
        // Tick and no case depends on timing.
        auto check = std::make_shared<DiskSpaceCheck>(d, kVersion, results.Callback(), clock.Function(), false,
                                                      provider, executor, [](std::function<void()> job) { job(); });
        Tick(*check);
        ASSERT_EQ(results.Size(), 1u);
        EXPECT_EQ(results.Last().result.GetState(), c.state);
        MD::DiskspaceCheckResultData data;
        MD::FromByteArray(results.Last().result.GetAdditionalData(), data);
        EXPECT_EQ(data.DataSubType, c.subType);
        if (c.subType == 1)
        {
            // Sizes are reported in whole MB in 32 bits. For the huge volume both counts are
            // larger than that, and both casts give 4294967295.
            EXPECT_EQ(data.Capacity, static_cast<std::uint32_t>(c.properties.Capacity >> 20));
            EXPECT_EQ(data.FreeDiskSpace, static_cast<std::uint32_t>(c.properties.FreeSpace >> 20));
        }
        // A null text means that the case makes no claim about the log.
        if (c.logged)
        {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Dump();
        }
        EXPECT_FALSE(check->IsBusy());
    }
}

TEST_F(CheckFixture, HungDiskReadingKeepsOnlyThatCheckBusy)
{
    auto provider = std::make_shared<FakeDiskProvider>();
    provider->properties = Measured(1ull << 30, 2ull << 30);
    // As in the process test, the launcher stores its job here and the 0 ms limit sends the worker
    // back at once.
    std::vector<std::function<void()>> parked;
    auto d = std::make_shared<qvmonitoringlayer::DiskspaceCheckDefinition>();
    d->CheckID = kCheckId;
    d->CheckType = 2;
    d->Drive = "/mnt/dead";
    d->Unit = "MB";
    d->Space = 1;
    auto check = std::make_shared<DiskSpaceCheck>(
        d, kVersion, results.Callback(), clock.Function(), false, provider, executor,
        [&](std::function<void()> job) { parked.push_back(std::move(job)); }, std::chrono::milliseconds(0));
    ExpectAHungReadingKeepsOnlyTheCheckBusy(*check, parked);

    // Hung again; a modification's stop starts no second reading either,
    // and the reading that returns after the stop ends its run without a
    // result: it measured for a definition that is gone.
    Tick(*check);
    // Jobs that have run stay in the vector, so its size counts the readings begun so far and
    // back() is the newest one.
    ASSERT_EQ(parked.size(), 2u);
    check->Stop(false);
    // The stop ended the run's right to report, but the reading is still out and the check counts
    // as busy, so this start is skipped.
    Tick(*check);
    EXPECT_EQ(parked.size(), 2u);
    parked.back()();
    EXPECT_EQ(results.Size(), 1u);
    EXPECT_FALSE(check->IsBusy());
    // The check is free again and reads anew; this third reading has no stop behind it and
    // delivers the second result.
    Tick(*check);
    ASSERT_EQ(parked.size(), 3u);
    parked.back()();
    EXPECT_EQ(results.Size(), 2u);
}

TEST_F(CheckFixture, DiskReadingOnItsOwnThreadByDefault)
{
    auto provider = std::make_shared<FakeDiskProvider>();
    provider->properties = Measured(1ull << 30, 2ull << 30);
    auto d = std::make_shared<qvmonitoringlayer::DiskspaceCheckDefinition>();
    d->CheckID = kCheckId;
    d->CheckType = 2;
    d->Drive = "/";
    d->Unit = "MB";
    d->Space = 1;
    // With launcher and limit left at their defaults the result still has to be there when Tick
    // returns: the executor's run waits for a reading that answers promptly.
    auto check =
        std::make_shared<DiskSpaceCheck>(d, kVersion, results.Callback(), clock.Function(), false, provider, executor);
    Tick(*check);
    ASSERT_EQ(results.Size(), 1u);
    EXPECT_EQ(results.Last().result.GetState(), MD::CheckResultState::Ok);
}

// ---- CPU ---------------------------------------------------------------------------------------

class FakeCPUProvider : public ICPUDataProvider
{
public:
    std::optional<CPUSnapshot> CreateSystemSnapshot() override
    {
        // Counts failed attempts too, so a run that finds the queue empty at its first snapshot
        // still shows one call.
        ++calls;
        if (next.empty())
        {
            return std::nullopt;
        }
        auto value = next.front();
        next.pop_front();
        return value;
    }
    // Snapshots whose loads between them are `loads` (percent), 1000 ticks each.
    void QueueLoads(const std::vector<double>& loads)
    {
        // The starting values are arbitrary, since a load comes from the difference of two
        // snapshots. This first one has no load of its own: five loads make six snapshots.
        CPUSnapshot s{100000, 50000};
        next.push_back(s);
        for (const double load : loads)
        {
            s.TotalTime += 1000;
            // A load of 70 adds 300 idle ticks to the 1000 in total. Rounding keeps a small
            // floating-point error from costing a whole tick.
            s.IdleTime += static_cast<std::uint64_t>(std::llround(1000 * (100 - load) / 100));
            next.push_back(s);
        }
    }
    std::deque<std::optional<CPUSnapshot>> next;
    int calls = 0;
};

class CPUCheckTest : public CheckFixture
{
protected:
    // A measured load equal to averageLoad already fails, unlike the memory and disk limits, where
    // equal passes.
    std::shared_ptr<CPUCheck> MakeCPU(std::uint32_t averageLoad, std::uint32_t durationMin = 0,
                                      std::optional<bool> average = std::nullopt)
    {
        auto d = std::make_shared<qvmonitoringlayer::CPUCheckDefinition>();
        d->CheckID = kCheckId;
        d->CheckType = 5;
        d->AverageLoad = averageLoad;
        d->DurationMin = durationMin;
        d->UseAverageValue = average;
        return std::make_shared<CPUCheck>(d, kVersion, results.Callback(), clock.Function(), false, cpu, strand, timers,
                                          executor);
    }
    // Starts a run and fires its waits until it is over.
    void Run(CPUCheck& check)
    {
        // The run starts on the executor and goes on on the strand, so both are drained in that
        // order before the first wait is looked for.
        check.Start();
        executor->RunAll();
        strand->RunAll();
        // A full run has five waits. The run is over when the newest timer is no longer armed, or
        // when none was ever made because the first snapshot failed; the bound of 10 merely stops
        // a check that would wait forever.
        for (int i = 0; i < 10 && !timers->timers.empty() && timers->timers.back()->IsArmed(); ++i)
        {
            // The ten seconds pass before the timer fires, so the next snapshot carries the date
            // of the end of its wait. A full run takes 50 seconds, and the next one starts a
            // minute after it.
            clock.now += seconds(10);
            timers->timers.back()->Fire();
            strand->RunAll();
        }
        clock.now += minutes(1);
    }
    std::shared_ptr<FakeCPUProvider> cpu = std::make_shared<FakeCPUProvider>();
    std::shared_ptr<ManualStrand> strand = std::make_shared<ManualStrand>();
    std::shared_ptr<ManualRecurringTimerFactory> timers = std::make_shared<ManualRecurringTimerFactory>();
};

TEST_F(CPUCheckTest, LoadBetweenTwoSnapshots)
{
    // The total grows by 1000 and the idle time by 900, so 100 of 1000 ticks were busy: 10
    // percent.
    const auto load = CPUCheck::GetSystemCPULoad({1000, 800}, {2000, 1700});
    ASSERT_TRUE(load);
    EXPECT_DOUBLE_EQ(*load, 10.0);
    // Equal snapshots have a total difference of 0, which no share can be taken of, so there is no
    // load instead of a division by zero.
    EXPECT_FALSE(CPUCheck::GetSystemCPULoad({1000, 800}, {1000, 800}));
}

TEST_F(CPUCheckTest, SixSnapshotsTenSecondsApart)
{
    auto check = MakeCPU(80);
    // The five loads add up to 400, a mean of exactly 80, and their peak is 95.
    cpu->QueueLoads({70, 90, 85, 60, 95});
    const auto started = clock.now;
    qvtesting::CapturingLogSink log;
    Run(*check);
    EXPECT_EQ(cpu->calls, 6);
    ASSERT_EQ(timers->timers.size(), 1u);  // one timer reused for every wait
    EXPECT_EQ(timers->timers[0]->GetInterval(), seconds(10));
    // A one-shot timer has to be started again for each wait, so a slow snapshot cannot have the
    // next tick arrive on top of it.
    EXPECT_FALSE(timers->timers[0]->Repeats());
    ASSERT_EQ(results.Size(), 1u);
    const auto r = results.Last();
    EXPECT_EQ(r.result.GetState(), MD::CheckResultState::Failing);  // 80 equals AverageLoad
    // Five waits of ten seconds lie between the first snapshot and the last; the result is dated
    // by the last.
    EXPECT_EQ(r.result.GetCreated(), started + seconds(50));
    MD::CPUCheckResultData data;
    MD::FromByteArray(r.result.GetAdditionalData(), data);
    EXPECT_NEAR(data.AverageUsage, 80.0, 1e-9);
    EXPECT_NEAR(data.MaxUsage, 95.0, 1e-9);
    EXPECT_TRUE(log.Contains(200, L"exceeds policy load 80 %")) << log.Dump();
    EXPECT_FALSE(check->IsBusy());
}

TEST_F(CPUCheckTest, StartsDuringARunAreSkipped)
{
    auto check = MakeCPU(80);
    cpu->QueueLoads({10, 10, 10, 10, 10});
    check->Start();
    executor->RunAll();
    strand->RunAll();
    EXPECT_TRUE(check->IsBusy());
    check->Start();
    executor->RunAll();
    strand->RunAll();
    // The timer is not fired in this test, so a second snapshot could come only from a second run.
    EXPECT_EQ(cpu->calls, 1);
}

// The container modifies a check as stop, new definition, start, on its own
// strand, while the pool and the check's strand run on other threads and
// the running wait may end at the same moment: each order of the queues
// must restart the check at once with a fresh run.
TEST_F(CPUCheckTest, AModifiedCheckRestartsAtOnceWhateverRunsFirst)
{
    for (const bool poolFirst : {true, false})
    {
        SCOPED_TRACE(poolFirst ? "pool first" : "strand first");
        results.Clear();
        cpu->calls = 0;
        cpu->next.clear();
        auto check = MakeCPU(80);
        cpu->QueueLoads({10, 10, 10, 10, 10});
        check->Start();
        executor->RunAll();
        strand->RunAll();
        // Ends the first wait. The second snapshot follows and the run waits again, so the
        // modification below meets a run in its middle.
        timers->timers.back()->Fire();
        strand->RunAll();
        ASSERT_TRUE(check->IsBusy());
        ASSERT_EQ(cpu->calls, 2);
        const auto oldWait = timers->timers.back();

        // Changes a copy. The object the check holds still belongs to the run in progress and must
        // keep its limit of 80.
        auto modified = std::make_shared<qvmonitoringlayer::CPUCheckDefinition>(
            *std::static_pointer_cast<qvmonitoringlayer::CPUCheckDefinition>(check->GetDefinition()));
        modified->AverageLoad = 50;
        // Drops what the old run left unread, so the new run's first snapshot begins the series of
        // 60 percent loads.
        cpu->next.clear();
        cpu->QueueLoads({60, 60, 60, 60, 60});
        check->Stop(false);
        check->ReplaceDefinition(modified, kVersion);
        check->Start();
        // The old run's wait ends before the stop reaches the strand.
        ASSERT_TRUE(oldWait->Fire());
        // Draining one queue can fill the other, so a single pass may leave work behind. Three
        // turns let the stop and the restart cross between executor and strand in either order.
        for (int turn = 0; turn < 3; ++turn)
        {
            if (poolFirst)
            {
                executor->RunAll();
                strand->RunAll();
            }
            else
            {
                strand->RunAll();
                executor->RunAll();
            }
        }
        EXPECT_TRUE(check->IsBusy()) << "a new run began";
        EXPECT_EQ(cpu->calls, 3) << "one fresh first snapshot; the old wait counts for nothing";

        // Timers of earlier rounds stay in the list, so the new run's wait is the one at the back.
        for (int i = 0; i < 5 && timers->timers.back()->IsArmed(); ++i)
        {
            clock.now += seconds(10);
            timers->timers.back()->Fire();
            strand->RunAll();
        }
        // Three snapshots so far and one after each of five waits: 3 + 5 = 8.
        EXPECT_EQ(cpu->calls, 8);
        ASSERT_EQ(results.Size(), 1u);
        EXPECT_TRUE(results.Last().force);
        EXPECT_EQ(results.Last().result.GetState(), MD::CheckResultState::Failing);  // 60 against 50
        EXPECT_FALSE(check->IsBusy());
    }
}

TEST_F(CPUCheckTest, MissingOrStuckCountersGiveState3)
{
    struct Case
    {
        const char* name;
        std::deque<std::optional<CPUSnapshot>> snapshots;
        int calls;
    };
    // The expected calls show that a run ends at its first unusable snapshot and does not sit out
    // the remaining waits: at the first, the third and the second one here.
    const Case cases[] = {
        {"no first snapshot", {}, 1},
        {"missing in the middle", {CPUSnapshot{100, 50}, CPUSnapshot{200, 60}, std::nullopt}, 3},
        {"counters did not advance", {CPUSnapshot{100, 50}, CPUSnapshot{100, 50}}, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        results.Clear();
        cpu->calls = 0;
        cpu->next = c.snapshots;
        auto check = MakeCPU(80);
        Run(*check);
        ASSERT_EQ(results.Size(), 1u);
        EXPECT_EQ(results.Last().result.GetState(), MD::CheckResultState::EvaluationFailed);
        // The middle case had one good load, 90 percent, before the gap; it is not reported as a
        // partial average.
        EXPECT_EQ(results.Last().result.GetAdditionalData().size(), 0u);
        EXPECT_EQ(cpu->calls, c.calls);
        EXPECT_FALSE(check->IsBusy());
    }
}

TEST_F(CPUCheckTest, AveragingAcrossAHeldBackRun)
{
    // Failures are held back for five minutes and averaged over the window. The second run starts
    // 1 minute 50 seconds after the first, well inside it.
    auto check = MakeCPU(50, 5, true);
    cpu->QueueLoads({70, 70, 70, 70, 70});
    Run(*check);
    EXPECT_EQ(results.Size(), 0u);  // failing, held back
    cpu->QueueLoads({10, 10, 10, 10, 10});
    Run(*check);
    ASSERT_EQ(results.Size(), 1u);
    EXPECT_EQ(results.Last().result.GetState(), MD::CheckResultState::Ok);
    MD::CPUCheckResultData data;
    MD::FromByteArray(results.Last().result.GetAdditionalData(), data);
    // Ten samples count, five from each run: (5 * 70 + 5 * 10) / 10 = 40, below the limit of 50.
    // The second run alone would give 10.
    EXPECT_NEAR(data.AverageUsage, 40.0, 1e-9);
    EXPECT_NEAR(data.MaxUsage, 70.0, 1e-9);  // the peak of the window
}

TEST_F(CPUCheckTest, StopInTheMiddleCancelsTheRun)
{
    auto check = MakeCPU(80);
    cpu->QueueLoads({10, 10, 10, 10, 10});
    check->Start();
    executor->RunAll();
    strand->RunAll();
    // Two waits pass, so the run holds three snapshots, or two loads, when it is stopped.
    for (int i = 0; i < 2; ++i)
    {
        timers->timers.back()->Fire();
        strand->RunAll();
    }
    const auto stale = timers->timers.back();
    check->Stop(false);
    // Stop leaves the cancelling of the timer to the strand, so the effects can be checked after
    // this drain and not before.
    strand->RunAll();
    EXPECT_TRUE(stale->stopped);
    EXPECT_FALSE(check->IsBusy());
    // Stopping cleared the callback, so a late tick of the old wait reaches nobody.
    EXPECT_FALSE(stale->Fire());
    EXPECT_EQ(results.Size(), 0u);

    // A fresh run starts with no samples and takes six new snapshots.
    cpu->next.clear();
    cpu->calls = 0;
    cpu->QueueLoads({20, 20, 20, 20, 20});
    // The stopped timer can no longer call anyone, so this run has to make a new one, which Run
    // finds at the back of the list.
    Run(*check);
    EXPECT_EQ(cpu->calls, 6);
    ASSERT_EQ(results.Size(), 1u);
    MD::CPUCheckResultData data;
    MD::FromByteArray(results.Last().result.GetAdditionalData(), data);
    // Had the two old loads of 10 been kept, the mean would be (2 * 10 + 5 * 20) / 7, about 17.1.
    EXPECT_NEAR(data.AverageUsage, 20.0, 1e-9);
}

}  // namespace

namespace
{

std::int64_t ClockMs(clockid_t id)
{
    timespec now{};
    ::clock_gettime(id, &now);
    // Cut to whole milliseconds. Cutting keeps the order, so a reading taken between two others
    // and cut the same way still lies between them.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// The failure window counts on the boot clock, which goes on through a
// suspend, where the monotonic clock stops. A time namespace whose boot
// clock runs two days ahead of the monotonic one stands for a machine that
// slept for two days: the default clock of a check must read the first.
TEST(CheckClockTest, TheDefaultWindowClockIsTheBootClock)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "a time namespace needs root";
    }
    constexpr std::int64_t kSuspendS = 2 * 24 * 3600;
    // A child process does the work, so the test program itself keeps its namespaces. The children
    // report by exit code and leave with _exit, which skips the exit handlers and stream buffers
    // copied from the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The namespace's offsets hold for the children started in it.
        if (::unshare(CLONE_NEWTIME) != 0)
        {
            ::_exit(77);
        }
        // The kernel takes offsets only until the first process enters the new namespace, so they
        // are written before the second fork.
        const int offsets = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
        // The fields are the clock, seconds and nanoseconds: boottime 172800 0.
        const std::string line = "boottime " + std::to_string(kSuspendS) + " 0\n";
        if (offsets < 0 || ::write(offsets, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        {
            ::_exit(78);
        }
        ::close(offsets);
        // unshare leaves the caller in its old time namespace; this second child is the first
        // process inside the new one and sees the moved clock.
        const pid_t inside = ::fork();
        if (inside == 0)
        {
            // Only the date function is given, so elapsed is the default clock under test.
            const CheckClock clock([] { return boost::posix_time::ptime(); });
            // Reading the boot clock before and after brackets the value: the same clock must fall
            // between the two, without any guessed tolerance.
            const std::int64_t before = ClockMs(CLOCK_BOOTTIME);
            const std::int64_t elapsed = clock.elapsed().count();
            const std::int64_t after = ClockMs(CLOCK_BOOTTIME);
            const std::int64_t monotonic = ClockMs(CLOCK_MONOTONIC);
            const bool boot = before <= elapsed && elapsed <= after;
            // Shows that the offset took effect. If boot and monotonic clock agreed, the bracket
            // could not tell them apart. Two days are 172800000 ms, and a minute of slack is left
            // for the time between the readings.
            const bool apart = elapsed - monotonic >= kSuspendS * 1000 - 60000;
            ::_exit(boot && apart ? 0 : (boot ? 2 : 1));
        }
        int status = 0;
        // Repeats the wait when a signal interrupts it. The test of inside comes first because a
        // failed fork gives -1, which waitpid would take as any child; that case ends with code
        // 79.
        while (inside > 0 && ::waitpid(inside, &status, 0) < 0 && errno == EINTR)
        {
        }
        ::_exit(inside > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 79);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 77 means that the namespace could not be created and 78 that its offset could not be
    // written. Neither says anything about the check's clock, so the test is skipped and not
    // failed.
    if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)
    {
        GTEST_SKIP() << "no time namespace on this kernel (" << WEXITSTATUS(status) << ")";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not the boot clock; 2: the namespace's boot clock was not moved";
}

// A failure held back through a suspend: the boot clock counted the sleep,
// so the first reading after it delivers.
TEST_F(CheckFixture, AFailureThatLastedThroughASuspendIsDeliveredAtOnce)
{
    auto check = MakeMemory(MemoryDefinition(8000, 10));
    memory->fallback = AvailableMB(100);
    const auto firstFailure = clock.now;
    Tick(*check);
    EXPECT_EQ(results.Size(), 0u);
    // Asleep for an hour: the date and the boot clock both went on.
    clock.now += hours(1);
    // Runs 61 minutes after the first failure, past the ten required. A clock that stood still
    // during the sleep would have counted one minute and held the failure back.
    Tick(*check);
    ASSERT_EQ(results.Size(), 1u);
    EXPECT_EQ(results.Last().result.GetCreated(), firstFailure + hours(1) + minutes(1));
}
