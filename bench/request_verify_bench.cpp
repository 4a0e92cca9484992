// What a responder pays to check a received request: Verify of an imported
// request signed by `openssl ocsp` (the requestor's certificate carried in
// it), beside one signature check of the same bytes with the same key
// through OpenSSL's EVP interface, the key parsed beforehand. The request
// is imported once, as a responder holds it while it answers.
#include <quorvex/CRequest.h>
#include <quorvex/msg/ocsp.h>

#include "bench_pki.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::CRequest;

namespace {

// The first element inside the outer SEQUENCE of `der` (the tbsRequest),
// header included: definite lengths only, as DER has them.
std::vector<unsigned char> FirstInner(const std::vector<unsigned char>& der)
{
    auto header = [&](std::size_t at, std::size_t& length) {
        std::size_t i = at + 1;
        const unsigned char first = der.at(i++);
        if (first < 0x80) {
            length = first;
        } else {
            length = 0;
            for (int n = first & 0x7F; n > 0; --n)
                length = (length << 8) | der.at(i++);
        }
        return i - at;
    };
    std::size_t outer = 0, inner = 0;
    const std::size_t at = header(0, outer);
    const std::size_t innerHeader = header(at, inner);
    return {der.begin() + static_cast<std::ptrdiff_t>(at),
            der.begin() + static_cast<std::ptrdiff_t>(at + innerHeader + inner)};
}

void BM_VerifyImportedSignedRequest(benchmark::State& state)
{
    const auto der = qvbench::Pki().bytes("ocsp/request-signed.der");
    CRequest request;
    request.Import(der.data(), static_cast<DWORD>(der.size()));
    if (!request.get_RequestorCertificate(nullptr, 0) || request.Verify(nullptr, nullptr, true) != 0)
        throw std::runtime_error("the signed request does not verify");

    PKI::OCSP::CRequestMessage message;
    message.decode(der);
    const ASN1::CBytes signatureBytes = *message.get_signature();
    const std::vector<unsigned char> signature(signatureBytes.begin(), signatureBytes.end());
    const std::vector<unsigned char> tbs = FirstInner(der);
    const auto leaf = qvbench::Pki().bytes("leaf-rsa.der");
    const unsigned char* p = leaf.data();
    const std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(leaf.size())),
                                                           &X509_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()), &EVP_PKEY_free);
    auto opensslVerify = [&] {
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), tbs.data(), tbs.size()) == 1;
    };
    if (!opensslVerify())
        throw std::runtime_error("OpenSSL does not verify the request's signature");

    qvbench::SideBySide timed;
    for (auto _ : state) {
        timed.Start();
        benchmark::DoNotOptimize(request.Verify(nullptr, nullptr, true));
        timed.Switch();
        benchmark::DoNotOptimize(opensslVerify());
        timed.Stop();
    }
    timed.Report(state, "verify_ns", "openssl_signature_ns");
}
BENCHMARK(BM_VerifyImportedSignedRequest);

}  // namespace
