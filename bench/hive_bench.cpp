// Parsing a hive file at the size bound: the bound must bound the time as
// well, whatever the names in the file. One key full of names of a single
// shape (what a generated or hostile file holds) beside a file of the same
// size with names as people write them.
#include "platform/registry/hive.h"
#include "platform/registry/registry.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace Velkaro;

namespace {

std::vector<BYTE> SameShapeHive(std::size_t bytes)
{
    std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\n";
    char line[64];
    for (unsigned n = 0; text.size() + 32 < bytes; ++n) {
        std::snprintf(line, sizeof line, "\"a%08ub\"=dword:1\n", n);
        text += line;
    }
    return {text.begin(), text.end()};
}

std::vector<BYTE> RealisticHive(std::size_t bytes)
{
    static const char* const kWords[] = {"Allowed", "Denied", "Default", "Proxy", "Nonce", "Length", "Auth",
                                         "Type", "Server", "Responder", "Url", "Accept", "Require", "Cache"};
    constexpr unsigned kWordCount = sizeof kWords / sizeof kWords[0];
    std::string text = "REGEDIT4\n";
    char line[160];
    unsigned n = 0;
    while (text.size() + 160 < bytes) {
        if (n % 50 == 0) {
            std::snprintf(line, sizeof line, "\n[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP\\Site%u]\n",
                          n / 50);
            text += line;
        }
        std::snprintf(line, sizeof line, "\"%s%s%u\"=\"https://ocsp%u.example.test/\"\n", kWords[n % kWordCount],
                      kWords[(n / kWordCount) % kWordCount], n % 50, n);
        text += line;
        ++n;
    }
    return {text.begin(), text.end()};
}

void ParseBench(benchmark::State& state, const std::vector<BYTE>& bytes)
{
    for (auto _ : state) {
        auto hive = Registry::ParseHive(bytes, Registry::HiveKind::User);
        if (hive->status != ERROR_SUCCESS)
            state.SkipWithError("hive refused");
        benchmark::DoNotOptimize(hive);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ParseHiveSameShapeNames(benchmark::State& state)
{
    const auto bytes = SameShapeHive(static_cast<std::size_t>(state.range(0)));
    ParseBench(state, bytes);
}
BENCHMARK(BM_ParseHiveSameShapeNames)->Arg(kRegMaxHiveFileBytes / 4)->Arg(kRegMaxHiveFileBytes)->Unit(benchmark::kMillisecond);

void BM_ParseHiveRealisticNames(benchmark::State& state)
{
    const auto bytes = RealisticHive(static_cast<std::size_t>(state.range(0)));
    ParseBench(state, bytes);
}
BENCHMARK(BM_ParseHiveRealisticNames)->Arg(kRegMaxHiveFileBytes / 4)->Arg(kRegMaxHiveFileBytes)->Unit(benchmark::kMillisecond);

}  // namespace
