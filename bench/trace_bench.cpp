// The cost of a trace statement: one that the filter drops (the common case:
// tracing off) and one that is written (to /dev/null).
#include "foundation/trace.h"
#include "platform/os/debug_output.h"
#include "platform/os/process.h"

#include <benchmark/benchmark.h>

namespace {

using namespace Velkaro;

class TraceSettingsGuard {
public:
    TraceSettingsGuard() : m_process(GetTraceProcessSettings()), m_module(GetTraceModuleSettings()) {}
    ~TraceSettingsGuard()
    {
        SetTraceProcessSettings(m_process);
        SetTraceModuleSettings(m_module);
        SetDebugOutput(DebugOutputKind::StandardError);
    }

private:
    TraceProcessSettings m_process;
    TraceLevelSettings m_module;
};

void BM_TraceFilteredOut(benchmark::State& state)
{
    TraceSettingsGuard guard;
    SetTraceModuleSettings({0, TraceStatus::Disabled});
    const wchar_t* url = L"http://ocsp.example.com/";
    for (auto _ : state)
        VKTRACE(2, L"Sending request to \"%ls\"...\n", url);
}
BENCHMARK(BM_TraceFilteredOut);

void BM_TraceWritten(benchmark::State& state)
{
    TraceSettingsGuard guard;
    SetTraceModuleSettings({4, TraceStatus::Enabled});
    SetTraceProcessSettings({0, true, state.range(0) != 0, state.range(0) != 0});
    if (!SetDebugOutput(DebugOutputKind::File, "/dev/null")) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    const wchar_t* url = L"http://ocsp.example.com/";
    for (auto _ : state)
        VKTRACE(2, L"Sending request to \"%ls\"...\n", url);
}
// 0: ProcessFlags 0 (module name and message), 1: ProcessFlags 3 (context,
// line and category as well).
BENCHMARK(BM_TraceWritten)->Arg(0)->Arg(1);

void BM_TraceContext(benchmark::State& state)
{
    for (auto _ : state) {
        char context[kTraceContextSize];
        MakeTraceContext(context, __PRETTY_FUNCTION__, __FILE__);
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_TraceContext);

}  // namespace

namespace {
void BM_TraceFunctionName(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Velkaro::QualifiedFunctionName(__PRETTY_FUNCTION__));
}
BENCHMARK(BM_TraceFunctionName);
void BM_TraceThreadId(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Velkaro::GetCurrentThreadId());
}
BENCHMARK(BM_TraceThreadId);
}  // namespace
