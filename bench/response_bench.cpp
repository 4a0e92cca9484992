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
#include "platform/crypt/chain.h"
#include "platform/crypt/keys.h"
#include "response/CarriedCertificates.h"
#include "response/OCSPResponse_Impl.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

namespace {

std::vector<BYTE> Load(const char* name) { return qvbench::Pki().bytes(name); }

PCCERT_CONTEXT Context(const std::vector<BYTE>& der)
{
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
}

// An empty CRL of the root, made with `openssl ca -gencrl`, so that the
// revocation of the intermediate CA can be checked without a network.
std::vector<BYTE> EmptyRootCrl()
{
    const std::filesystem::path dir = qvbench::Pki().dir();
    const std::filesystem::path work = dir / "root-crl";
    std::filesystem::create_directories(work);
    std::ofstream(work / "index.txt").close();
    std::ofstream(work / "crlnumber") << "01\n";
    std::ofstream(work / "ca.cnf") << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << (work / "index.txt").string()
                                   << "\ncrlnumber = " << (work / "crlnumber").string()
                                   << "\ndefault_md = sha256\ndefault_crl_days = 30\n";
    const std::string command = "openssl ca -config '" + (work / "ca.cnf").string() + "' -gencrl -keyfile '" +
                                (dir / "root-ca.key").string() + "' -cert '" + (dir / "root-ca.pem").string() +
                                "' -out '" + (work / "root.crl.pem").string() + "' 2>/dev/null && openssl crl -in '" +
                                (work / "root.crl.pem").string() + "' -outform DER -out '" +
                                (work / "root.crl").string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make the root's CRL");
    std::ifstream in(work / "root.crl", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One responder and its answer.
struct Answer {
    std::vector<BYTE> responder, response;
    PCCERT_CONTEXT responderContext;
    std::u16string responderThumbprint;

    Answer(const char* responderName, const char* responseName)
        : responder(Load(responderName)), response(Load(responseName)), responderContext(Context(responder))
    {
        BYTE hash[20];
        DWORD size = sizeof hash;
        CertGetCertificateContextProperty(responderContext, CERT_SHA1_HASH_PROP_ID, hash, &size);
        static const char digits[] = "0123456789ABCDEF";
        for (BYTE b : hash) {
            responderThumbprint.push_back(static_cast<char16_t>(digits[b >> 4]));
            responderThumbprint.push_back(static_cast<char16_t>(digits[b & 15]));
        }
    }
};

struct Fixtures {
    std::vector<BYTE> root = Load("root-ca.der"), ca = Load("intermediate-ca.der"), leaf = Load("leaf-rsa.der"),
                      rootCrl = EmptyRootCrl();
    PCCERT_CONTEXT rootContext = Context(root), caContext = Context(ca), leafContext = Context(leaf);
    Answer answers[2] = {{"ocsp-responder-rsa.der", "ocsp/response-rsa.der"},
                         {"ocsp-responder.der", "ocsp/response.der"}};
    HCERTCHAINENGINE engine = nullptr;
    // The intermediate CA and the root's CRL, for the handler.
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);

    Fixtures()
    {
        CertAddCertificateContextToStore(extra, caContext, CERT_STORE_ADD_ALWAYS, nullptr);
        if (!CertAddEncodedCRLToStore(extra, X509_ASN_ENCODING, rootCrl.data(), static_cast<DWORD>(rootCrl.size()),
                                      CERT_STORE_ADD_ALWAYS, nullptr))
            throw std::runtime_error("cannot add the root's CRL");
        // The test PKI's root as a trust anchor of the default engine.
        HCERTSTORE anchors = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        CertAddCertificateContextToStore(anchors, rootContext, CERT_STORE_ADD_ALWAYS, nullptr);
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        config.hAdditionalRoot = anchors;
        if (!CertCreateCertificateChainEngine(&config, &engine) || !CertSetDefaultChainEngine(engine))
            throw std::runtime_error("cannot install the benchmark chain engine");
        CertCloseStore(anchors, 0);
    }
};

const Fixtures& Data()
{
    static const Fixtures f;
    return f;
}

void BM_ResponseImport_Quorvex(benchmark::State& state)
{
    const Fixtures& d = Data();
    const Answer& a = d.answers[state.range(0)];
    CResponse response;
    for (auto _ : state) {
        response.Import(a.response.data(), static_cast<unsigned long>(a.response.size()), nullptr);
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

// The verifying handler of a request for the test PKI's leaf, as an
// application holds it, judging each answer in a new response object.
class Judge {
public:
    explicit Judge(const Fixtures& d)
        : m_request(d.leafContext, d.caContext), m_stores{d.extra}, m_handler(m_request, m_stores, 1)
    {
    }

    // Imports and judges one answer; false, with the benchmark stopped on
    // the verdict, when it does not pass. `nocheck`: a responder thumbprint
    // the response's policy exempts from its own revocation check.
    bool operator()(benchmark::State& state, const std::vector<BYTE>& der, const std::u16string* nocheck = nullptr)
    {
        CResponse response;
        if (nocheck)
            Detail::CResponseAccess::impl(response).policy.nocheckOCSPs.strings.insert(*nocheck);
        response.Import(der.data(), static_cast<unsigned long>(der.size()), nullptr);
        const int verdict = m_handler.OnResponse(response);
        if (verdict != 0)
            state.SkipWithError(("verdict " + std::to_string(verdict)).c_str());
        return verdict == 0;
    }

private:
    CRequest m_request;
    HCERTSTORE m_stores[1];
    CVerifyingResponseHandler m_handler;
};

// Two parts of every iteration timed apart, for a ratio that a shared
// machine's changes of speed from second to second cannot skew: each part
// is measured in the same moments as the other, in the thread's CPU time
// (time on another process's behalf, when the thread waits, counts for
// neither).
class SideBySide {
public:
    void Start() { m_at = Now(); }
    // Ends the first part and starts the second.
    void Switch()
    {
        const std::int64_t now = Now();
        m_first += now - m_at;
        m_at = now;
    }
    void Stop() { m_second += Now() - m_at; }

    void Report(benchmark::State& state, const char* first, const char* second) const
    {
        const double n = static_cast<double>(state.iterations());
        state.counters[first] = static_cast<double>(m_first) / n;
        state.counters[second] = static_cast<double>(m_second) / n;
        state.counters["ratio"] = m_second ? static_cast<double>(m_first) / static_cast<double>(m_second) : 0.0;
    }

private:
    static std::int64_t Now()
    {
        struct timespec t {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    std::int64_t m_at = 0, m_first = 0, m_second = 0;  // nanoseconds
};

// A new response object for every answer from the same responder. Its
// certificate carries id-pkix-ocsp-nocheck and is listed in "NocheckOCSPs"
// besides, as an administrator would list it; its chain is the
// intermediate CA (with the root's CRL for its revocation) and the root,
// the trust anchor.
void BM_ResponseOnResponse_Quorvex(benchmark::State& state)
{
    const Answer& a = Data().answers[state.range(0)];
    Judge judge(Data());
    for (auto _ : state)
        if (!judge(state, a.response, &a.responderThumbprint))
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
    // algorithm tables, the views of the CA certificates), done before on
    // both sides: the known responder's answer, and a check with each key.
    if (!judge(state, Data().answers[0].response))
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
        timed.Start();
        if (!judge(state, answers[i]))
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
    timed.Report(state, "judge_ns", "checks_ns");
}
BENCHMARK(BM_ResponseOnResponseNewResponderOverTwoChecks)->Iterations(kNewResponders);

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
        m_ours.Import(a.response.data(), static_cast<unsigned long>(a.response.size()), nullptr);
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
