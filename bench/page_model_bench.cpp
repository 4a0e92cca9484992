// What filling the response page costs as the response grows: a response
// of the test PKI's responder with 1 and with 1,000 single responses, with
// typical serial numbers and with single responses all of one shape (the
// same hashes, serial numbers alike to their last octet), which is where
// a search or comparison made per pair of single responses would show.
// per_single is the time of one filling per single response; it stays flat
// when the filling is linear.
#include <quorvex/ui/PageModel.h>

#include "many_singles.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::UI;

namespace {

// The page made once; each iteration is one filling for the filter All,
// as a change of the filter makes it (signature and responder judged
// offline, every single response judged).
void Fill(benchmark::State& state, const std::vector<unsigned char>& der)
{
    COCSPResponsePropPageContent page(CBlob(der.data(), static_cast<DWORD>(der.size())), 1033);
    page.OnInitPage();
    if (page.fillError != 0) {
        state.SkipWithError("the page could not be filled");
        return;
    }
    for (auto _ : state) {
        page.OnFilterChanged(PageFilter::All);
        benchmark::DoNotOptimize(page.fieldTree.Size());
    }
    state.counters["rows"] = static_cast<double>(page.fieldTree.Size());
    state.counters["per_single"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_ResponsePageFill_Typical(benchmark::State& state)
{
    Fill(state, qvbench::MakeManySingles(qvbench::TypicalSerials(state.range(0)), true).der);
}
BENCHMARK(BM_ResponsePageFill_Typical)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ResponsePageFill_SameShaped(benchmark::State& state)
{
    Fill(state, qvbench::MakeManySingles(qvbench::SameShapedSerials(state.range(0)), true).der);
}
BENCHMARK(BM_ResponsePageFill_SameShaped)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
