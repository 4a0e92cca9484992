// GOST R 34.10-2012 beside the GOST engine's own EVP_DigestVerify: a
// 256-bit signature (the intermediate of tests/pki/make-gost2012-pki.sh,
// signed by the root over Streebog-256) checked with the key kept, and the
// judgement of a later answer of a known GOST 2012-256 responder (the real
// `openssl ocsp` responder's, signed over Streebog-256) over one such check
// of its signature, both taken in the same iterations.
#include "bench_pki.h"
#include "judge_fixture.h"
#include "side_by_side.h"

#include "platform/crypt/context.h"
#include "platform/crypt/digest.h"
#include "platform/crypt/keys.h"
#include "response/OCSPResponse_Impl.h"

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/CVerifyingResponseHandler.h>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;
using qvbench::Context;
using qvbench::ReadBytes;

// The PKI, a request for the 256-bit leaf and the responder's answer to it;
// empty when the GOST engine is not installed.
struct GostFiles {
    qvbench::TempFolder dir{"quorvex-gost-bench"};
    bool made = false;
    GostFiles()
    {
        const std::string d = dir.path().string();
        const std::string conf = d + "/engine.cnf";
        std::ofstream(conf) << "openssl_conf = a\n[a]\nengines = b\n[b]\ngost = c\n[c]\nengine_id = gost\n"
                               "default_algorithms = ALL\n";
        const std::string script = std::string(QUORVEX_SOURCE_DIR) + "/tests/pki/make-gost2012-pki.sh";
        const std::string commands =
            "bash '" + script + "' '" + d + "' http://127.0.0.1:9 >/dev/null 2>&1 && cd '" + d +
            "' && OPENSSL_CONF=engine.cnf openssl ocsp -issuer g512-inter.pem -cert g256-leaf.pem -no_nonce "
            "-reqout req.der >/dev/null 2>&1 && OPENSSL_CONF=engine.cnf openssl ocsp -index index.txt -CA "
            "g512-inter.pem -rsigner g256-resp.pem -rkey g256-resp.key -rmd md_gost12_256 -reqin req.der -respout "
            "resp.der -nmin 600 >/dev/null 2>&1";
        made = std::system(commands.c_str()) == 0;
    }
    std::vector<BYTE> Der(const std::string& name) const { return ReadBytes(dir.path() / name); }
};

const GostFiles& Files()
{
    static const GostFiles files;
    return files;
}

// A signature of the named certificate's issuer key over its signed part.
struct SignedPart {
    std::vector<BYTE> spki, tbs, signature;
    SignedPart(const std::vector<BYTE>& certDer, const std::vector<BYTE>& issuerDer)
    {
        auto cert = Crypt::ReadCertificates(certDer, false).at(0);
        auto issuer = Crypt::ReadCertificates(issuerDer, false).at(0);
        const auto& f = cert->fields();
        tbs.assign(f.tbs.begin(), f.tbs.end());
        signature.assign(f.signatureValue.begin(), f.signatureValue.end());
        const auto s = issuer->fields().subjectPublicKeyInfo;
        spki.assign(s.begin(), s.end());
    }
};

// The engine's own check with a kept key and a kept digest method.
class EngineCheck {
public:
    explicit EngineCheck(const SignedPart& s) : m_s(s), m_key(Crypt::MakePublicKey(s.spki))
    {
        m_md = EVP_get_digestbyname("md_gost12_256");
    }
    bool operator()() const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        return m_key && m_md && EVP_DigestVerifyInit(ctx.get(), nullptr, m_md, nullptr, m_key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), m_s.signature.data(), m_s.signature.size(), m_s.tbs.data(),
                                m_s.tbs.size()) == 1;
    }

private:
    const SignedPart& m_s;
    Crypt::UniqueEvpPkey m_key;
    const EVP_MD* m_md = nullptr;
};

bool Ready(benchmark::State& state)
{
    if (!Crypt::GostAvailable() || !Files().made) {
        state.SkipWithError("the GOST engine is not installed");
        return false;
    }
    return true;
}

void BM_Gost2012Verify256OverEngine(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const SignedPart s(Files().Der("g512-inter.der"), Files().Der("g256-root.der"));
    const EngineCheck engine(s);
    qvbench::SideBySide timed;
    for (auto _ : state) {
        timed.Start();
        const bool ours = Crypt::Verify(Crypt::kOidGost2012Sign256, {}, s.spki, s.tbs, s.signature);
        timed.Switch();
        const bool theirs = engine();
        timed.Stop();
        if (!ours || !theirs) {
            state.SkipWithError("the signature does not verify");
            break;
        }
    }
    timed.Report(state, "ours_ns", "engine_ns");
}
BENCHMARK(BM_Gost2012Verify256OverEngine);

// A later answer of the known responder, judged in a new response object
// each time, beside one engine check of the answer's own signature.
void BM_Gost2012JudgementOverOneCheck(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const GostFiles& f = Files();
    const std::vector<BYTE> root = f.Der("g256-root.der"), inter = f.Der("g512-inter.der"),
                            leaf = f.Der("g256-leaf.der"), rootCrl = f.Der("crl/root.crl"),
                            answer = f.Der("resp.der"), responder = f.Der("g256-resp.der");
    PCCERT_CONTEXT rootContext = Context(root), interContext = Context(inter), leafContext = Context(leaf);
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CertAddCertificateContextToStore(extra, interContext, CERT_STORE_ADD_ALWAYS, nullptr);
    CertAddEncodedCRLToStore(extra, X509_ASN_ENCODING, rootCrl.data(), static_cast<DWORD>(rootCrl.size()),
                             CERT_STORE_ADD_ALWAYS, nullptr);
    HCERTSTORE anchors = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CertAddCertificateContextToStore(anchors, rootContext, CERT_STORE_ADD_ALWAYS, nullptr);
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hAdditionalRoot = anchors;
    HCERTCHAINENGINE chainEngine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &chainEngine) || !CertSetDefaultChainEngine(chainEngine)) {
        state.SkipWithError("cannot install the benchmark chain engine");
        return;
    }

    {
        CRequest request(leafContext, interContext);
        HCERTSTORE stores[] = {extra};
        CVerifyingResponseHandler handler(request, stores, 1);
        auto judge = [&] {
            CResponse response;
            response.Import(answer.data(), static_cast<DWORD>(answer.size()), nullptr);
            return handler.OnResponse(response);
        };
        // The responder's chain is learnt before the timing: a later answer.
        for (int i = 0; i < 4; ++i)
            if (const int verdict = judge(); verdict != 0) {
                state.SkipWithError(("verdict " + std::to_string(verdict)).c_str());
                return;
            }

        // The answer's own signature, for the engine's check.
        CResponse parsed;
        parsed.Import(answer.data(), static_cast<DWORD>(answer.size()), nullptr);
        SignedPart own(responder, responder);  // the responder's key
        const auto& basic = Detail::CResponseAccess::impl(parsed).basicResponse;
        own.tbs.assign(basic.get_tbsResponseData().begin(), basic.get_tbsResponseData().end());
        own.signature.assign(basic.get_signature().begin(), basic.get_signature().end());
        const EngineCheck engine(own);
        qvbench::SideBySide timed;
        for (auto _ : state) {
            timed.Start();
            const int verdict = judge();
            timed.Switch();
            const bool checked = engine();
            timed.Stop();
            if (verdict != 0 || !checked) {
                state.SkipWithError("the answer does not verify");
                break;
            }
        }
        timed.Report(state, "judge_ns", "check_ns");
    }
    CertSetDefaultChainEngine(nullptr);
    CertFreeCertificateChainEngine(chainEngine);
    CertCloseStore(anchors, 0);
    CertCloseStore(extra, 0);
    CertFreeCertificateContext(leafContext);
    CertFreeCertificateContext(interContext);
    CertFreeCertificateContext(rootContext);
}
BENCHMARK(BM_Gost2012JudgementOverOneCheck);

}  // namespace
