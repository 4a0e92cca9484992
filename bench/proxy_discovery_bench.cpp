// Proxy discovery as a service meets it: a new request object per check,
// on eight threads, with no proxy in the environment, so that libproxy (when
// it is installed) is what answers. Each iteration is the proxy decision of
// one new request: the route its fetches take, found as its exchange finds
// its proxy.
#include "transport/http_settings.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace Velkaro::PKI::OCSP::Client;

namespace {

// The proxy environment is emptied before any benchmark runs.
const bool g_noProxyEnvironment = [] {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    return true;
}();

void BM_ProxyDecisionPerNewRequest(benchmark::State& state)
{
    for (auto _ : state) {
        CHttpSettings settings;
        settings.responderAddress = L"http://127.0.0.1:1/ocsp";
        benchmark::DoNotOptimize(FetchRouteOf(settings));
    }
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProxyDecisionPerNewRequest)->Threads(1)->Threads(8)->UseRealTime();

// The worst case of the remembered answers: every request names a
// responder never seen (addresses come from certificates), so each one asks
// libproxy and, once the memory is full, makes room for its answer.
void BM_ProxyDecisionEveryAddressNew(benchmark::State& state)
{
    std::size_t n = static_cast<std::size_t>(state.thread_index()) << 40;
    for (auto _ : state) {
        CHttpSettings settings;
        settings.responderAddress = L"http://ocsp" + std::to_wstring(++n) + L".test/";
        benchmark::DoNotOptimize(FetchRouteOf(settings));
    }
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProxyDecisionEveryAddressNew)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
