// The cost of a trace statement: one that the filter drops (the common case:
// tracing off) and one that is written (to a file).
#include "foundation/trace.h"
#include "platform/os/debug_output.h"
#include "platform/os/process.h"

#include "bench_pki.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>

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

// A trace file of the process's own in a new temporary folder (the trace
// output takes only a regular file its user owns), emptied now and then so
// that it does not grow with the iterations.
class TraceFile {
public:
    TraceFile() : m_folder("quorvex-trace"), m_path(m_folder.path() / "trace.log") {}

    const char* path() const { return m_path.c_str(); }
    void Empty() const { ::truncate(m_path.c_str(), 0); }

private:
    qvbench::TempFolder m_folder;
    std::filesystem::path m_path;
};

void BM_TraceWritten(benchmark::State& state)
{
    TraceSettingsGuard guard;
    const TraceFile file;
    SetTraceModuleSettings({4, TraceStatus::Enabled});
    SetTraceProcessSettings({0, true, state.range(0) != 0, state.range(0) != 0});
    if (!SetDebugOutput(DebugOutputKind::File, file.path())) {
        state.SkipWithError("cannot open the trace file");
        return;
    }
    const wchar_t* url = L"http://ocsp.example.com/";
    std::uint32_t n = 0;
    for (auto _ : state) {
        VKTRACE(2, L"Sending request to \"%ls\"...\n", url);
        if ((++n & 0xFFFF) == 0) {
            state.PauseTiming();
            file.Empty();
            state.ResumeTiming();
        }
    }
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
