// Monitoring policy: parsing a policy of 500 checks, and comparing two parsed
// policies check by check as the check container does when a new policy
// arrives.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "monitoringdata/qvmonitoringlayer/PolicyParser.h"

namespace
{

using qvmonitoringlayer::CheckMap;

// The index becomes the last group of the id, zero-padded to twelve digits, so index 7 ends in
// 000000000007 and no two checks of a policy share an id. The kind follows from index % 8. As 500
// = 62 * 8 + 4, kinds 0 to 3 occur 63 times in the benchmark policy and the other four 62 times.
std::string CheckText(int index)
{
    // 24 characters of fixed prefix, 12 digits and the terminating null make 37 bytes, which fit
    // into 40.
    char id[40];
    std::snprintf(id, sizeof(id), "0c9a6c1e-7a8b-4c5d-9e0f-%012d", index);
    // The head ends with a comma and leaves the object open, so each case below has to add at
    // least one member and close two braces, that of Configuration and that of the check.
    const std::string head = std::string(R"({"CheckID":")") + id +
                             R"(","EMailAccount":[{"AccountID":7,"Email":"ops@example.com"}],)"
                             R"("ContactNotificationSettings":[{"ContactID":"00112233-4455-6677-8899-aabbccddeeff",)"
                             R"("NotificationTypes":[0,2]}],"DurationMin":5,"Platform":[3],)";
    switch (index % 8)
    {
        case 0:
            return head + R"("CheckType":2,"Configuration":{"Drive":"/","Unit":"GB","Space":10}})";
        case 1:
            return head + R"("CheckType":5,"UseAverageValue":true,"Configuration":{"AverageLoad":80}})";
        case 2:
            return head + R"("CheckType":9,"Configuration":{"MinimumAvailable":1024}})";
        case 3:
            return head + R"("CheckType":10,"Configuration":{"Process":"nginx","AlertOnRunning":false}})";
        case 4:
            return head + R"("CheckType":11,"Configuration":{"GracePeriodSeconds":300}})";
        case 5:
            return head + R"("CheckType":7,"Configuration":{"EventLogName":"System","EventLog":1,)"
                          R"("EventType":[1,2],"EventSource":"sshd","EventIDs":[4625,4624]}})";
        case 6:
            return head + R"("CheckType":19,"Configuration":{"IPAddresses":["10.0.0.1","10.0.0.2","fe80::1"],)"
                          R"("RetryCount":3,"ResponseTimeout":1500}})";
        default:
            return head + R"("CheckType":20,"Configuration":{"Level":15,"IPAddresses":["10.0.0.3"]}})";
    }
}

std::string Policy(int checks)
{
    std::string text = R"({"PolicyVersionID":"{5B7E0C3A-1111-4222-8333-944455556666}","Checks":[)";
    for (int i = 0; i < checks; ++i)
    {
        // JSON allows no comma after the last element, so the separator goes in front of every
        // check but the first.
        if (i != 0)
        {
            text += ',';
        }
        text += CheckText(i);
    }
    return text + "]}";
}

// ParseChecks also hands back a policy version through its second argument; it is dropped here,
// since the benchmarks need just the checks.
CheckMap Parse(const std::string& text, bool ignoreEMailAccounts)
{
    boost::uuids::uuid version{};
    return qvmonitoringlayer::ParseChecks(text, version, ignoreEMailAccounts);
}

// Number of checks that are unchanged between the running and the new policy.
std::size_t Compare(const CheckMap& running, const CheckMap& received)
{
    std::size_t unchanged = 0;
    // Walks the received policy, so a check that exists only in the running one is not counted at
    // all.
    for (const auto& [id, check] : received)
    {
        const auto found = running.find(id);
        // The test against end() has to come first, as found->second may not be read for an id the
        // running policy lacks.
        if (found != running.end() && qvmonitoringlayer::IsEqual(found->second, check))
        {
            ++unchanged;
        }
    }
    return unchanged;
}

void BM_ParsePolicy500(benchmark::State& state)
{
    const std::string text = Policy(500);
    const bool ignoreEMailAccounts = state.range(0) != 0;
    for (auto _ : state)
    {
        CheckMap checks = Parse(text, ignoreEMailAccounts);
        benchmark::DoNotOptimize(checks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ParsePolicy500)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_ComparePolicies500(benchmark::State& state)
{
    const std::string text = Policy(500);
    const CheckMap running = Parse(text, true);
    // Parsed a second time from the same text, so every id is found and each comparison reaches
    // IsEqual instead of stopping at the lookup.
    const CheckMap received = Parse(text, true);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Compare(running, received));
    }
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ComparePolicies500)->Unit(benchmark::kMicrosecond);

// What a policy update costs the check container: parse, then compare.
void BM_ParseAndComparePolicy500(benchmark::State& state)
{
    const std::string text = Policy(500);
    // The running policy is parsed once, outside the timing; the loop pays for the received one
    // alone.
    const CheckMap running = Parse(text, true);
    for (auto _ : state)
    {
        const CheckMap received = Parse(text, true);
        benchmark::DoNotOptimize(Compare(running, received));
    }
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ParseAndComparePolicy500)->Unit(benchmark::kMicrosecond);

}  // namespace
