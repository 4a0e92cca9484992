// What an application pays for a response, beside OpenSSL doing the same
// work, for the answer of an `openssl ocsp` responder with its delegated
// responder's certificate embedded: the test PKI's ocsp/response-rsa.der
// (1.4 KB, RSA-2048 responder; argument 0) and ocsp/response.der (1.1 KB,
// EC P-256 responder; argument 1):
//   - Import: decoding it with the contexts of the embedded certificates,
//     beside d2i_OCSP_RESPONSE and OCSP_response_get1_basic;
//   - the whole judgement of CVerifyingResponseHandler::OnResponse for a
//     new response object each time (signature, responder chain and
//     authority, status), beside OCSP_basic_verify, OCSP_resp_find_status
//     and OCSP_check_validity.
#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/CVerifyingResponseHandler.h>
#include <quorvex/platform/crypt.h>
#include <quorvex/platform/crypt_verify.h>

#include "bench_pki.h"
#include "judge_fixture.h"
#include "platform/crypt/chain.h"
#include "platform/crypt/keys.h"
#include "response/CarriedCertificates.h"
#include "response/OCSPResponse_Impl.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

namespace {

using qvbench::Answer;
using qvbench::Fixtures;
using qvbench::SideBySide;

const Fixtures& Data()
{
    static const Fixtures f(qvbench::Pki().dir());
    return f;
}

PCCERT_CONTEXT Context(const std::vector<BYTE>& der) { return qvbench::Context(der); }

void BM_ResponseImport_Quorvex(benchmark::State& state)
{
    const Fixtures& d = Data();
    const Answer& a = d.answers[state.range(0)];
    CResponse response;
    for (auto _ : state) {
        response.Import(a.response.data(), static_cast<DWORD>(a.response.size()), nullptr);
        benchmark::DoNotOptimize(response.get_Certificates()->front());
    }
}
BENCHMARK(BM_ResponseImport_Quorvex)->Arg(0)->Arg(1);

void BM_ResponseImport_OpenSsl(benchmark::State& state)
{
    const Fixtures& d = Data();
    const Answer& a = d.answers[state.range(0)];
    for (auto _ : state) {
        const unsigned char* p = a.response.data();
        OCSP_RESPONSE* r = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(a.response.size()));
        OCSP_BASICRESP* b = OCSP_response_get1_basic(r);
        benchmark::DoNotOptimize(b);
        OCSP_BASICRESP_free(b);
        OCSP_RESPONSE_free(r);
    }
}
BENCHMARK(BM_ResponseImport_OpenSsl)->Arg(0)->Arg(1);

// The table of carried certificates, typical and crafted: the same
// certificate asked for again (one compare), and certificates of one size
// and one signature that differ in the middle, one more than the table holds,
// asked for in turn, so each lookup compares with every entry, misses,
// parses and pushes one out.
void BM_CarriedCertificates_Kept(benchmark::State& state)
{
    const std::vector<BYTE>& der = Data().answers[0].responder;
    CCarriedCertificates table(64, 16 * 1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(table.Context({der.data(), der.size()}));
}
BENCHMARK(BM_CarriedCertificates_Kept);

void BM_CarriedCertificates_CraftedCollisions(benchmark::State& state)
{
    constexpr std::size_t kCapacity = 64;
    const std::vector<BYTE>& der = Data().answers[0].responder;
    std::vector<std::vector<BYTE>> variants;
    for (std::size_t i = 0; i <= kCapacity; ++i) {
        // A byte of the subject's common name, which still parses.
        std::vector<BYTE> v = der;
        const std::string_view cn = "Responder";
        const auto at = std::search(v.begin(), v.end(), cn.begin(), cn.end());
        if (at == v.end())
            throw std::runtime_error("no common name to change");
        at[0] = static_cast<BYTE>('A' + i % 26);
        at[1] = static_cast<BYTE>('a' + i / 26);
        variants.push_back(std::move(v));
    }
    CCarriedCertificates table(kCapacity, 16 * 1024);
    std::size_t next = 0;
    for (auto _ : state) {
        const std::vector<BYTE>& v = variants[next++ % variants.size()];
        benchmark::DoNotOptimize(table.Context({v.data(), v.size()}));
    }
}
BENCHMARK(BM_CarriedCertificates_CraftedCollisions);

// Parsing alone, what every lookup above that misses pays besides.
void BM_CarriedCertificates_ParseOnly(benchmark::State& state)
{
    const std::vector<BYTE>& der = Data().answers[0].responder;
    for (auto _ : state)
        CertFreeCertificateContext(Context(der));
}
BENCHMARK(BM_CarriedCertificates_ParseOnly);

// The first judgement in the process: no key made yet, no certificate
// signature remembered. One iteration, so it runs before the benchmark
// below has warmed anything.
void OnResponseOnce(benchmark::State& state);
void BM_ResponseOnResponseFirstTime_Quorvex(benchmark::State& state) { OnResponseOnce(state); }
BENCHMARK(BM_ResponseOnResponseFirstTime_Quorvex)->Arg(0)->Iterations(1);

// The first judgement in a process where nothing has run yet, beside the
// two signature checks it cannot do without, done with OpenSSL directly in
// a process of their own (bench/first/): what any code does first there
// (OpenSSL's method tables for the key type, the digest and the signature,
// our own first tables) is in both figures. Both start from the same state
// of OpenSSL: the checks make, untimed, the OpenSSL calls the judgement's
// set-up makes (the root's CRL parsed, a SHA-1 CertID), as the helper's
// opening says; checks_cold_ns and ratio_cold are the checks in a process
// where nothing of OpenSSL ran before them, which leaves OpenSSL's tables of
// names and providers on their side alone; checks_all_ns and ratio_all are
// all four signatures the judgement verifies (besides those two, the
// intermediate's and the root's CRL, under the root's key), from the same
// state as checks_ns: what no judgement of this chain can go below. Rounds
// of the four runs, each round's order turned around from the last, so that
// a drift of the machine's speed weighs on all alike; medians of the rounds.
constexpr int kFirstJudgementRounds = 20;

// Runs the helper once: the nanoseconds it prints, or -1 with `error` set.
std::int64_t RunFirstJudgement(const char* mode, const std::string& arg, std::string& error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = "no pipe";
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string path = QUORVEX_FIRST_JUDGEMENT, modeArg = mode, argArg = arg;
    char* argv[] = {path.data(), modeArg.data(), argArg.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (spawned != 0) {
        error = std::string("cannot run ") + QUORVEX_FIRST_JUDGEMENT;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    char* end = nullptr;
    const long long ns = std::strtoll(text.c_str(), &end, 10);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || end == text.c_str() || ns <= 0) {
        error = std::string("the helper failed in mode ") + mode;
        return -1;
    }
    return ns;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void BM_FirstJudgementInProcessOverTwoChecks(benchmark::State& state)
{
    if (::access(QUORVEX_FIRST_JUDGEMENT, X_OK) != 0) {
        state.SkipWithError("quorvex_first_judgement is not built");
        return;
    }
    const std::string pki = qvbench::Pki().dir().string();
    // The root's CRL the helper reads is made with the fixtures.
    const std::string checksFile = (qvbench::Pki().dir() / "first-checks.bin").string();
    qvbench::WriteChecksFile(Data(), checksFile);
    const std::pair<const char*, const std::string*> runs[] = {
        {"judge", &pki}, {"checks", &checksFile}, {"checks-cold", &checksFile}, {"checks-all", &checksFile}};
    constexpr std::size_t kRuns = std::size(runs);
    std::vector<double> figures[kRuns], ratios, coldRatios, allRatios;
    std::string error;
    for (auto _ : state) {
        for (int round = 0; round < kFirstJudgementRounds && error.empty(); ++round) {
            double ns[kRuns] = {};
            for (std::size_t k = 0; k < kRuns && error.empty(); ++k) {
                const std::size_t i = round % 2 ? kRuns - 1 - k : k;
                ns[i] = static_cast<double>(RunFirstJudgement(runs[i].first, *runs[i].second, error));
            }
            if (!error.empty())
                break;
            for (std::size_t i = 0; i < kRuns; ++i)
                figures[i].push_back(ns[i]);
            ratios.push_back(ns[0] / ns[1]);
            coldRatios.push_back(ns[0] / ns[2]);
            allRatios.push_back(ns[0] / ns[3]);
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(Median(figures[0]) / 1e9);
    }
    state.counters["judge_ns"] = Median(figures[0]);
    state.counters["checks_ns"] = Median(figures[1]);
    state.counters["ratio"] = Median(ratios);
    state.counters["checks_cold_ns"] = Median(figures[2]);
    state.counters["ratio_cold"] = Median(coldRatios);
    state.counters["checks_all_ns"] = Median(figures[3]);
    state.counters["ratio_all"] = Median(allRatios);
}
BENCHMARK(BM_FirstJudgementInProcessOverTwoChecks)->Iterations(1)->UseManualTime();

// The shared judgement, with the benchmark stopped on a verdict that does
// not pass.
class Judge {
public:
    explicit Judge(const Fixtures& d) : m_judge(d) {}

    bool operator()(benchmark::State& state, const std::vector<BYTE>& der, const std::u16string* nocheck = nullptr)
    {
        return Good(state, m_judge(der, nocheck));
    }

    // The same, calling `imported` between the import and the verdict.
    template <class Between>
    bool operator()(benchmark::State& state, const std::vector<BYTE>& der, Between imported)
    {
        CResponse response;
        m_judge.Import(response, der);
        imported();
        return Good(state, m_judge.Verdict(response));
    }

private:
    static bool Good(benchmark::State& state, int verdict)
    {
        if (verdict != 0)
            state.SkipWithError(("verdict " + std::to_string(verdict)).c_str());
        return verdict == 0;
    }

private:
    qvbench::Judge m_judge;
};

// A new response object for every answer from the same responder. Its
// certificate carries id-pkix-ocsp-nocheck and is listed in "NocheckOCSPs"
// besides, as an administrator would list it; its chain is the
// intermediate CA (with the root's CRL for its revocation) and the root,
// the trust anchor.
void BM_ResponseOnResponse_Quorvex(benchmark::State& state)
{
    const Answer& a = Data().answers[state.range(0)];
    const std::u16string thumbprint = qvbench::Thumbprint(a.responderContext);
    Judge judge(Data());
    for (auto _ : state)
        if (!judge(state, a.response, &thumbprint))
            break;
}
BENCHMARK(BM_ResponseOnResponse_Quorvex)->Arg(0)->Arg(1);

void OnResponseOnce(benchmark::State& state) { BM_ResponseOnResponse_Quorvex(state); }

// Responders this process has not met: each answer comes from a responder
// of its own (an RSA-2048 key and a certificate of its own, issued by the
// intermediate CA the process already knows), so that its key is made and,
// besides the response's signature, the responder certificate's is checked:
// the first answer of a responder. Made once by openssl, a fixed number, so
// the benchmark runs exactly that many iterations.
constexpr int kNewResponders = 48;
// How often the benchmark below meets them all anew, for a steadier figure.
constexpr int kNewResponderPasses = 8;

std::vector<std::vector<BYTE>> NewResponderAnswers()
{
    const std::filesystem::path dir = qvbench::Pki().dir();
    const std::filesystem::path work = dir / "new-responders";
    std::filesystem::create_directories(work);
    // One shell line per responder, run side by side.
    std::ostringstream script;
    const std::string d = dir.string();
    script << "cd '" << work.string() << "' && for i in $(seq 0 " << kNewResponders - 1 << "); do ( "
           << "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k$i.key && "
           << "openssl req -new -x509 -key k$i.key -CA '" << d
           << "/intermediate-ca.pem' -CAkey '" << d << "/intermediate-ca.key' -subj \"/O=Quorvex Test/CN=Responder $i\""
           << " -set_serial $((0x5000 + i)) -days 30 -sha256 -addext basicConstraints=CA:FALSE"
           << " -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=OCSPSigning"
           << " -addext noCheck=ignored -out r$i.pem && openssl ocsp -index '" << d << "/index.txt' -rsigner r$i.pem"
           << " -rkey k$i.key -CA '" << d << "/intermediate-ca.pem' -reqin '" << d
           << "/ocsp/request.der' -respout a$i.der -ndays 7 ) >/dev/null 2>&1 & done; wait";
    std::ofstream(work / "make.sh") << script.str() << "\n";
    if (std::system(("OPENSSL_CONF=/dev/null bash '" + (work / "make.sh").string() + "'").c_str()) != 0)
        throw std::runtime_error("openssl could not make the responders");
    std::vector<std::vector<BYTE>> out;
    for (int i = 0; i < kNewResponders; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, 1, 'a').append(".der");
        std::ifstream in(work / name, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (out.back().empty())
            throw std::runtime_error("a responder's answer is missing");
    }
    return out;
}

void BM_ResponseOnResponseNewResponder_Quorvex(benchmark::State& state)
{
    static const std::vector<std::vector<BYTE>> answers = NewResponderAnswers();
    Judge judge(Data());
    std::size_t next = 0;
    for (auto _ : state)
        if (!judge(state, answers[next++ % answers.size()]))
            break;
}
BENCHMARK(BM_ResponseOnResponseNewResponder_Quorvex)->Iterations(kNewResponders);

// The first answer of a responder beside its two distinct signature checks,
// timed in the same iterations: the response's under the responder's key
// made for the first time (as any first answer needs it), and the responder
// certificate's under the intermediate's key, which the process knows.
struct FirstAnswerChecks {
    std::vector<BYTE> tbs, signature, responderSpki;
    Crypt::CertRef responder;

    explicit FirstAnswerChecks(const std::vector<BYTE>& der)
    {
        // Read with OpenSSL, so that nothing of ours has seen the answer.
        const unsigned char* p = der.data();
        OCSP_RESPONSE* r = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
        OCSP_BASICRESP* b = r ? OCSP_response_get1_basic(r) : nullptr;
        const auto* certs = b ? reinterpret_cast<const OPENSSL_STACK*>(OCSP_resp_get0_certs(b)) : nullptr;
        if (!certs || OPENSSL_sk_num(certs) < 1)
            throw std::runtime_error("an answer without its responder's certificate");
        unsigned char* out = nullptr;
        const int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(const_cast<OCSP_RESPDATA*>(OCSP_resp_get0_respdata(b))),
                                    &out, ASN1_ITEM_rptr(OCSP_RESPDATA));
        tbs.assign(out, out + n);
        OPENSSL_free(out);
        const ASN1_OCTET_STRING* sig = OCSP_resp_get0_signature(b);
        signature.assign(sig->data, sig->data + sig->length);
        out = nullptr;
        const int c = i2d_X509(static_cast<::X509*>(OPENSSL_sk_value(certs, 0)), &out);
        responder = Crypt::ReadCertificates(std::span<const BYTE>(out, static_cast<std::size_t>(c)), false).at(0);
        OPENSSL_free(out);
        const auto spki = responder->fields().subjectPublicKeyInfo;
        responderSpki.assign(spki.begin(), spki.end());
        OCSP_BASICRESP_free(b);
        OCSP_RESPONSE_free(r);
    }
};

bool VerifySha256(EVP_PKEY* key, std::span<const BYTE> data, std::span<const BYTE> signature)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

void BM_ResponseOnResponseNewResponderOverTwoChecks(benchmark::State& state)
{
    static const std::vector<std::vector<BYTE>> answers = NewResponderAnswers();
    std::vector<FirstAnswerChecks> checks;
    for (const auto& a : answers)
        checks.emplace_back(a);
    const auto caSpki = Crypt::CertObject::From(Data().caContext)->fields().subjectPublicKeyInfo;
    const auto caKey = Crypt::MakePublicKey(caSpki);
    Judge judge(Data());
    // What a process does once, whatever responders it meets (OpenSSL's
    // algorithm tables, the watches on the store folders, made once a
    // process has looked a few times), done before on both sides: the known
    // responder's answer judged a few times, and a check with each key.
    const auto knownResponder = [&] {
        for (int i = 0; i < 4; ++i)
            if (!judge(state, Data().answers[0].response))
                return false;
        return true;
    };
    if (!knownResponder())
        return;
    {
        const FirstAnswerChecks& c = checks.front();
        const auto key = Crypt::MakePublicKey(c.responderSpki);
        if (!VerifySha256(key.get(), c.tbs, c.signature) ||
            !VerifySha256(caKey.get(), c.responder->fields().tbs, c.responder->fields().signatureValue)) {
            state.SkipWithError("a signature does not verify");
            return;
        }
    }
    SideBySide timed;
    std::size_t next = 0;
    for (auto _ : state) {
        const std::size_t i = next++ % answers.size();
        if (i == 0 && next > 1) {
            // Another pass over the same responders, met anew: what the
            // process learnt of them is forgotten, untimed, and the known
            // responder's chain learnt again.
            Crypt::ForgetKeysAndSignatures();
            Crypt::ForgetKeptChains();
            CCarriedCertificates::Process().Clear();
            if (!knownResponder())
                break;
        }
        timed.Start();
        if (!judge(state, answers[i], [&timed] { timed.Mark(); }))
            break;
        timed.Switch();
        const FirstAnswerChecks& c = checks[i];
        const auto key = Crypt::MakePublicKey(c.responderSpki);
        const auto& f = c.responder->fields();
        if (!VerifySha256(key.get(), c.tbs, c.signature) || !VerifySha256(caKey.get(), f.tbs, f.signatureValue)) {
            state.SkipWithError("a signature does not verify");
            break;
        }
        timed.Stop();
    }
    // The judgement's lead-in is the response object's making and Import;
    // the ratio without it is OnResponse's (and the object's end) alone.
    timed.Report(state, "judge_ns", "import_ns", "checks_ns");
}
BENCHMARK(BM_ResponseOnResponseNewResponderOverTwoChecks)->Iterations(kNewResponders * kNewResponderPasses);

// The same with nothing known to the process: before each answer (untimed)
// the keys made, the signatures proved, the chains and the carried
// certificates kept so far are forgotten, so the responder's key is made
// again and, besides the response's signature, the responder certificate's,
// the intermediate's and the root CRL's are checked again. What happens once
// whatever a process does first (OpenSSL's algorithm tables, the anchors
// folder's listing) is not in it.
void BM_ResponseOnResponseUnknownResponder_Quorvex(benchmark::State& state)
{
    const Answer& a = Data().answers[0];
    Judge judge(Data());
    for (auto _ : state) {
        state.PauseTiming();
        Crypt::ForgetKeysAndSignatures();
        Crypt::ForgetKeptChains();
        CCarriedCertificates::Process().Clear();
        state.ResumeTiming();
        if (!judge(state, a.response))
            break;
    }
}
BENCHMARK(BM_ResponseOnResponseUnknownResponder_Quorvex);

void BM_ResponseOnResponse_OpenSsl(benchmark::State& state)
{
    const Fixtures& d = Data();
    const Answer& a = d.answers[state.range(0)];
    const unsigned char* p = d.ca.data();
    ::X509* ca = d2i_X509(nullptr, &p, static_cast<long>(d.ca.size()));
    p = d.root.data();
    ::X509* root = d2i_X509(nullptr, &p, static_cast<long>(d.root.size()));
    p = d.leaf.data();
    ::X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(d.leaf.size()));
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, ca);
    for (auto _ : state) {
        p = a.response.data();
        OCSP_RESPONSE* r = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(a.response.size()));
        OCSP_BASICRESP* b = OCSP_response_get1_basic(r);
        OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf, ca);
        int status = -1, reason = -1;
        ASN1_GENERALIZEDTIME *rev = nullptr, *thisUpd = nullptr, *nextUpd = nullptr;
        const bool ok = OCSP_basic_verify(b, untrusted, store, 0) == 1 &&
                        OCSP_resp_find_status(b, id, &status, &reason, &rev, &thisUpd, &nextUpd) == 1 &&
                        OCSP_check_validity(thisUpd, nextUpd, 300, -1) == 1 && status == V_OCSP_CERTSTATUS_GOOD;
        OCSP_CERTID_free(id);
        OCSP_BASICRESP_free(b);
        OCSP_RESPONSE_free(r);
        if (!ok) {
            state.SkipWithError("OpenSSL did not accept the response");
            break;
        }
    }
    X509_STORE_free(store);
    sk_X509_free(untrusted);
    X509_free(leaf);
    X509_free(root);
    X509_free(ca);
}
BENCHMARK(BM_ResponseOnResponse_OpenSsl)->Arg(0)->Arg(1);

// The yardstick: one signature check, the response's own (the test PKI's
// responder key), with a key made once.
class OneCheck {
public:
    explicit OneCheck(const Answer& a)
    {
        const unsigned char* p = a.response.data();
        m_response = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(a.response.size()));
        p = a.responder.data();
        m_responder = d2i_X509(nullptr, &p, static_cast<long>(a.responder.size()));
        m_key = X509_get0_pubkey(m_responder);
        m_ours.Import(a.response.data(), static_cast<DWORD>(a.response.size()), nullptr);
        const auto& impl = Detail::CResponseAccess::impl(m_ours);
        m_tbs = impl.basicResponse.get_tbsResponseData();
        m_sig = impl.basicResponse.get_signature();
    }
    ~OneCheck()
    {
        X509_free(m_responder);
        OCSP_RESPONSE_free(m_response);
    }
    OneCheck(const OneCheck&) = delete;
    OneCheck& operator=(const OneCheck&) = delete;

    bool operator()() const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, m_key) == 1 &&
                        EVP_DigestVerify(ctx, m_sig.data(), m_sig.size(), m_tbs.data(), m_tbs.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }

private:
    OCSP_RESPONSE* m_response = nullptr;
    ::X509* m_responder = nullptr;
    EVP_PKEY* m_key = nullptr;
    CResponse m_ours;
    ASN1::CBytes m_tbs, m_sig;
};

void BM_ResponseSignatureOnly_OpenSsl(benchmark::State& state)
{
    const OneCheck check(Data().answers[state.range(0)]);
    for (auto _ : state)
        if (!check()) {
            state.SkipWithError("the signature does not verify");
            break;
        }
}
BENCHMARK(BM_ResponseSignatureOnly_OpenSsl)->Arg(0)->Arg(1);

// The ratio of the two above, taken in the same iterations: each judgement
// of a later answer is followed by one signature check, each timed. On a
// shared machine whose speed changes from second to second, a ratio of two
// benchmarks run one after the other can be off by half; this one is not.
void BM_ResponseOnResponseOverOneCheck(benchmark::State& state)
{
    const Fixtures& d = Data();
    const Answer& a = d.answers[state.range(0)];
    const OneCheck check(a);
    Judge judge(d);
    SideBySide timed;
    for (auto _ : state) {
        timed.Start();
        if (!judge(state, a.response))
            break;
        timed.Switch();
        if (!check()) {
            state.SkipWithError("the signature does not verify");
            break;
        }
        timed.Stop();
    }
    timed.Report(state, "judge_ns", "check_ns");
}
BENCHMARK(BM_ResponseOnResponseOverOneCheck)->Arg(0)->Arg(1);

}  // namespace
