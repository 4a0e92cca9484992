// What filling the response page costs as the response grows: a response
// of the test PKI's responder with 1 and with 1,000 single responses, with
// typical serial numbers and with single responses all of one shape (the
// same hashes, serial numbers alike to their last octet), which is where
// a search or comparison made per pair of single responses would show.
// per_single is the time of one filling per single response; it stays flat
// when the filling is linear.
#include <quorvex/ui/PageModel.h>

#include "bench_pki.h"

#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::UI;

namespace {

template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const noexcept { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Free<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Free<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER, ASN1_INTEGER_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>>;
using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

X509Ptr ReadCert(const std::filesystem::path& file)
{
    const FilePtr f(std::fopen(file.c_str(), "rb"), &std::fclose);
    X509* cert = f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!cert)
        throw std::runtime_error("cannot read " + file.string());
    return X509Ptr(cert);
}

KeyPtr ReadKey(const std::filesystem::path& file)
{
    const FilePtr f(std::fopen(file.c_str(), "rb"), &std::fclose);
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key)
        throw std::runtime_error("cannot read " + file.string());
    return KeyPtr(key);
}

// A signed response with a good single response per serial number, every
// third one revoked with a reason, so that each kind of row is filled.
std::vector<unsigned char> MakeResponse(const std::vector<std::vector<unsigned char>>& serials)
{
    const std::filesystem::path& pki = qvbench::Pki().dir();
    const X509Ptr ca = ReadCert(pki / "intermediate-ca.pem");
    const X509Ptr signer = ReadCert(pki / "ocsp-responder.pem");
    const KeyPtr key = ReadKey(pki / "ocsp-responder.key");
    const BasicPtr basic(OCSP_BASICRESP_new());
    const TimePtr utc(ASN1_TIME_adj(nullptr, std::time(nullptr), 0, 0));
    const TimePtr now(ASN1_TIME_to_generalizedtime(utc.get(), nullptr));
    std::size_t i = 0;
    for (const auto& serial : serials) {
        const BignumPtr number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
        const IntegerPtr integer(BN_to_ASN1_INTEGER(number.get(), nullptr));
        OCSP_CERTID* id = OCSP_cert_id_new(EVP_sha1(), X509_get_subject_name(ca.get()),
                                           X509_get0_pubkey_bitstr(ca.get()), integer.get());
        const bool revoked = i++ % 3 == 2;
        if (!id || !OCSP_basic_add1_status(basic.get(), id,
                                           revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
                                           revoked ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : 0,
                                           revoked ? now.get() : nullptr, now.get(), nullptr)) {
            OCSP_CERTID_free(id);
            throw std::runtime_error("cannot add a single response");
        }
        OCSP_CERTID_free(id);
    }
    if (!OCSP_basic_sign(basic.get(), signer.get(), key.get(), EVP_sha256(), nullptr, 0))
        throw std::runtime_error("cannot sign the response");
    const ResponsePtr response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    unsigned char* der = nullptr;
    const int n = i2d_OCSP_RESPONSE(response.get(), &der);
    if (n <= 0)
        throw std::runtime_error("cannot encode the response");
    std::vector<unsigned char> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::vector<std::vector<unsigned char>> TypicalSerials(long count)
{
    std::mt19937 random(23);
    std::vector<std::vector<unsigned char>> out;
    for (long i = 0; i < count; ++i) {
        std::vector<unsigned char> s(16);
        for (auto& b : s)
            b = static_cast<unsigned char>(random());
        s[0] = static_cast<unsigned char>((s[0] & 0x7F) | 0x01);
        out.push_back(std::move(s));
    }
    return out;
}

// Twenty octets alike but for the last two.
std::vector<std::vector<unsigned char>> SameShapedSerials(long count)
{
    std::vector<std::vector<unsigned char>> out;
    for (long i = 0; i < count; ++i) {
        std::vector<unsigned char> s(20, 0x5A);
        s[18] = static_cast<unsigned char>(0x5A + (i >> 8));
        s[19] = static_cast<unsigned char>(i & 0xFF);
        out.push_back(std::move(s));
    }
    return out;
}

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
    Fill(state, MakeResponse(TypicalSerials(state.range(0))));
}
BENCHMARK(BM_ResponsePageFill_Typical)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ResponsePageFill_SameShaped(benchmark::State& state)
{
    Fill(state, MakeResponse(SameShapedSerials(state.range(0))));
}
BENCHMARK(BM_ResponsePageFill_SameShaped)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
