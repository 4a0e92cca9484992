// A response that carries many certificates: what importing it and looking
// for its responder cost, with the certificates as a hostile responder
// could send them: each one different (no parse is shared), each with its
// own key and the responder's name, so that every one is a candidate whose
// signature check is paid. The counter peak_kB is how far the process's
// peak resident size rose above its size before the imports (the kernel's
// high-water mark is reset once the response is made).
#include <quorvex/CResponse.h>

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <fstream>
#include <map>
#include <string>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using Velkaro::PKI::OCSP::Client::CResponse;

template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;

CertPtr MakeCert(EVP_PKEY* key, long serial)
{
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Carried"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0)
        throw std::runtime_error("cannot sign a certificate");
    return cert;
}

// A good response for one certificate, signed by its own self-signed
// responder, carrying `count` certificates.
std::vector<unsigned char> ResponseCarrying(int count)
{
    KeyPtr key(EVP_EC_gen("P-256"));
    const CertPtr signer = MakeCert(key.get(), 1);
    std::unique_ptr<OCSP_BASICRESP, Free<OCSP_BASICRESP, OCSP_BASICRESP_free>> basic(OCSP_BASICRESP_new());
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, signer.get(), signer.get());
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    OCSP_basic_add1_status(basic.get(), id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, now, nullptr);
    ASN1_TIME_free(now);
    OCSP_CERTID_free(id);
    std::vector<CertPtr> carried;
    STACK_OF(X509)* extra = sk_X509_new_null();
    for (int i = 0; i < count; ++i) {
        const KeyPtr own(EVP_EC_gen("P-256"));
        carried.push_back(MakeCert(own.get(), 100 + i));
        sk_X509_push(extra, carried.back().get());
    }
    const int ok = OCSP_basic_sign(basic.get(), signer.get(), key.get(), EVP_sha256(), extra, OCSP_NOCERTS);
    sk_X509_free(extra);
    if (!ok)
        throw std::runtime_error("cannot sign the response");
    for (const CertPtr& c : carried)
        OCSP_basic_add1_cert(basic.get(), c.get());
    std::unique_ptr<OCSP_RESPONSE, Free<OCSP_RESPONSE, OCSP_RESPONSE_free>> response(
        OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    unsigned char* out = nullptr;
    const int n = i2d_OCSP_RESPONSE(response.get(), &out);
    std::vector<unsigned char> der(out, out + n);
    OPENSSL_free(out);
    return der;
}

const std::vector<unsigned char>& Carrying(int count)
{
    static std::map<int, std::vector<unsigned char>> made;
    auto it = made.find(count);
    if (it == made.end())
        it = made.emplace(count, ResponseCarrying(count)).first;
    return it->second;
}

// A line "NAME: N kB" of /proc/self/status.
double StatusKb(const std::string& name)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::stod(line.substr(name.size() + 1));
    return 0;
}

// Counts as refused an import the decoder turns down.
void BM_ResponseImport_ManyCarried(benchmark::State& state)
{
    const std::vector<unsigned char>& der = Carrying(static_cast<int>(state.range(0)));
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = StatusKb("VmRSS");
    std::int64_t refused = 0;
    for (auto _ : state) {
        CResponse response;
        try {
            response.Import(der.data(), static_cast<Velkaro::DWORD>(der.size()), nullptr);
            benchmark::DoNotOptimize(response.get_OCSPCertificate(nullptr, 0));
        } catch (...) {
            ++refused;
        }
        benchmark::DoNotOptimize(response);
    }
    state.counters["bytes"] = static_cast<double>(der.size());
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["peak_kB"] = StatusKb("VmHWM") - before;
}
BENCHMARK(BM_ResponseImport_ManyCarried)->Arg(3)->Arg(64)->Arg(9000)->Unit(benchmark::kMillisecond);

}  // namespace
