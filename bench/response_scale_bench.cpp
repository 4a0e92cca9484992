// What a response costs as it grows: response objects made and copied
// under a response policy of long thumbprint lists; the search of a
// response's single responses by CertID, as the judgement of a request for
// many certificates makes it (every asked CertID looked for in turn), for
// responses of 100 and 1,000 single responses, typical and crafted; and
// the judgement of an answer when the user's "CA" store folder holds many
// files.
#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/CVerifyingResponseHandler.h>
#include <quorvex/msg/ocsp.h>
#include <quorvex/platform/crypt.h>

#include "bench_pki.h"
#include "judge_fixture.h"
#include "many_singles.h"
#include "response/OCSPResponse_Impl.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

namespace {

// ---- The response policy ------------------------------------------------------

// An environment variable set while the object lives and put back after,
// so that the other benchmarks of the run keep their hives and stores.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* was = std::getenv(name))
            m_was = was;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (m_was)
            ::setenv(m_name, m_was->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_was;
};

// A user hive of its own while it lives.
class UserHive {
public:
    explicit UserHive(const std::string& text) : m_dir("quorvex-scale-bench"), m_config("XDG_CONFIG_HOME", Write(text))
    {
    }

private:
    std::string Write(const std::string& text)
    {
        std::filesystem::create_directories(m_dir.path() / "quorvex");
        std::ofstream(m_dir.path() / "quorvex" / "user.reg", std::ios::binary) << text;
        return m_dir.path().string();
    }

    qvbench::TempFolder m_dir;
    ScopedVariable m_config;
};

// "AuthorizedOCSPs" and "NocheckOCSPs" with `entries` thumbprints each.
std::string ThumbprintHive(long entries)
{
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                       "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\r\n"
                       "\"AuthorizedOCSPsSetted\"=dword:1\r\n\"NocheckOCSPs\"=dword:1\r\n";
    char line[96];
    for (const char* list : {"AuthorizedOCSPs", "NocheckOCSPs"}) {
        text += std::string("\r\n[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP\\") + list + "]\r\n";
        for (long i = 0; i < entries; ++i) {
            std::snprintf(line, sizeof line, "\"%ld\"=\"%08lX%032lX\"\r\n", i + 1, i * 2654435761ul % 0xFFFFFFFFul,
                          static_cast<unsigned long>(i));
            text += line;
        }
    }
    return text;
}

const std::vector<unsigned char>& AnswerDer()
{
    static const std::vector<unsigned char> der = qvbench::Pki().bytes("ocsp/response.der");
    return der;
}

// The thumbprints of the first list as the object sees them (held shared
// or as values of its own).
template <class Policy>
std::size_t AuthorizedEntries(const Policy& policy)
{
    if constexpr (requires { policy->authorizedOCSPs; })
        return policy->authorizedOCSPs.strings.size();
    else
        return policy.authorizedOCSPs.strings.size();
}

// The hive of `entries` thumbprints in place, and loaded once.
bool Loaded(benchmark::State& state, long entries)
{
    const CResponse first;
    if (AuthorizedEntries(Detail::CResponseAccess::impl(first).policy) == static_cast<std::size_t>(entries))
        return true;
    state.SkipWithError("the policy's thumbprints were not loaded");
    return false;
}

// Argument: the thumbprints in each list.
void BM_ResponseConstructUnderPolicy(benchmark::State& state)
{
    const UserHive hive(ThumbprintHive(state.range(0)));
    if (!Loaded(state, state.range(0)))
        return;
    for (auto _ : state) {
        CResponse response;
        benchmark::DoNotOptimize(&response);
    }
}
BENCHMARK(BM_ResponseConstructUnderPolicy)->Arg(0)->Arg(10000);

void BM_ResponseCopyUnderPolicy(benchmark::State& state)
{
    const UserHive hive(ThumbprintHive(state.range(0)));
    if (!Loaded(state, state.range(0)))
        return;
    CResponse original;
    original.Import(AnswerDer().data(), static_cast<DWORD>(AnswerDer().size()), nullptr);
    for (auto _ : state) {
        CResponse copy(original);
        benchmark::DoNotOptimize(&copy);
    }
}
BENCHMARK(BM_ResponseCopyUnderPolicy)->Arg(0)->Arg(10000);

// ---- Many single responses ------------------------------------------------------

// The response and the CertIDs a request for its certificates holds, in the
// opposite order.
struct ManySingles {
    std::vector<unsigned char> der;
    std::vector<CCertID> asked;
};

ManySingles MakeManySingles(const std::vector<qvbench::Octets>& serials)
{
    qvbench::ManySinglesResponse made = qvbench::MakeManySingles(serials);
    ManySingles out{std::move(made.der), {}};
    for (const qvbench::Octets& der : made.certIds) {
        CCertID id;
        id.decode(CBytes(der.data(), der.size()));
        out.asked.insert(out.asked.begin(), std::move(id));
    }
    return out;
}

// Import, then every asked CertID looked for and its status read, for a
// new response object each time; per_single is the time per single
// response.
void FindEvery(benchmark::State& state, const ManySingles& m)
{
    for (auto _ : state) {
        CResponse response;
        response.Import(m.der.data(), static_cast<DWORD>(m.der.size()), nullptr);
        for (const CCertID& id : m.asked) {
            const DWORD index = response.get_SRIndexByCertID(id);
            if (index == kNoSingleResponse) {
                state.SkipWithError("a CertID asked for was not found");
                return;
            }
            benchmark::DoNotOptimize(response.get_SRStatus(index));
        }
    }
    state.counters["per_single"] = benchmark::Counter(static_cast<double>(m.asked.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_ResponseFindEverySingle_Typical(benchmark::State& state)
{
    FindEvery(state, MakeManySingles(qvbench::TypicalSerials(state.range(0))));
}
BENCHMARK(BM_ResponseFindEverySingle_Typical)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ResponseFindEverySingle_Crafted(benchmark::State& state)
{
    FindEvery(state, MakeManySingles(qvbench::SameShapedSerials(state.range(0))));
}
BENCHMARK(BM_ResponseFindEverySingle_Crafted)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- The user's "CA" store folder ---------------------------------------------------

// The judgement of the test PKI's EC answer where the root's CRL, which
// the intermediate CA's revocation check needs, is in the user's "CA"
// store folder only, beside `files` other certificate files (copies of the
// intermediate CA under names of their own, as a folder an administrator
// filled holds them): the revocation check opens that store for each
// judgement. A new response object each time.
void BM_ResponseOnResponseUserCaFolder(benchmark::State& state)
{
    static const qvbench::Fixtures d(qvbench::Pki().dir());
    const qvbench::TempFolder data("quorvex-scale-bench-stores");
    const std::filesystem::path ca = data.path() / "quorvex" / "stores" / "CA";
    std::filesystem::create_directories(ca);
    std::ofstream(ca / "root.crl", std::ios::binary)
        .write(reinterpret_cast<const char*>(d.rootCrl.data()), static_cast<std::streamsize>(d.rootCrl.size()));
    for (long i = 0; i < state.range(0); ++i)
        std::ofstream(ca / ("ca-" + std::to_string(i) + ".der"), std::ios::binary)
            .write(reinterpret_cast<const char*>(d.ca.data()), static_cast<std::streamsize>(d.ca.size()));
    const ScopedVariable stores("XDG_DATA_HOME", data.path().string());

    HCERTSTORE caller = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CertAddCertificateContextToStore(caller, d.caContext, CERT_STORE_ADD_ALWAYS, nullptr);
    CRequest request(d.leafContext, d.caContext);
    CVerifyingResponseHandler handler(request, &caller, 1);
    const std::vector<unsigned char>& der = d.answers[1].response;
    for (auto _ : state) {
        CResponse response;
        response.Import(der.data(), static_cast<DWORD>(der.size()), nullptr);
        if (const int verdict = handler.OnResponse(response)) {
            state.SkipWithError(("verdict " + std::to_string(verdict)).c_str());
            break;
        }
    }
    CertCloseStore(caller, 0);
}
BENCHMARK(BM_ResponseOnResponseUserCaFolder)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
