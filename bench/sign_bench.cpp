// Signing a request with the requestor's key file: CRequest::Sign (the key
// read from the file its certificate names, the algorithm chosen, the
// request encoded and signed) beside OpenSSL's OCSP_request_sign with the
// same key, already loaded, and digest, and the DER written.
#include <quorvex/CRequest.h>
#include <quorvex/platform/crypt.h>
#include <quorvex/platform/owners.h>

#include "bench_pki.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;

namespace {

// One certificate and its issuer in the two forms that the sides of the comparison need:
// certificate contexts for CRequest, and X509 objects with a loaded key for OpenSSL. Whatever
// fails to load stays null, so the caller tests the members before use.
struct Signer {
    UniqueCertContext cert, issuer;
    X509* x509 = nullptr;
    X509* issuerX509 = nullptr;
    EVP_PKEY* key = nullptr;
    Signer(const std::string& certName, const std::string& keyName)
    {
        const auto& pki = qvbench::Pki();
        const std::vector<unsigned char> der = pki.bytes(certName + ".der"),
                                         issuerDer = pki.bytes("intermediate-ca.der");
        cert.reset(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
        issuer.reset(
            CertCreateCertificateContext(X509_ASN_ENCODING, issuerDer.data(), static_cast<DWORD>(issuerDer.size())));
        const std::string keyPath = (pki.dir() / (keyName + ".key")).string();
        const std::wstring wide(keyPath.begin(), keyPath.end());
        // The size is in bytes and takes in the terminating null: with a 4-byte wchar_t, a path of
        // 20 characters gives 84. The blob only points into `wide`, which must outlive the call
        // below.
        CRYPT_DATA_BLOB blob{static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)),
                             reinterpret_cast<const BYTE*>(wide.c_str())};
        CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &blob);
        // d2i_X509 moves the pointer it is given past what it read, so a separate cursor is passed
        // and set anew for the issuer.
        const unsigned char* p = der.data();
        x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        p = issuerDer.data();
        issuerX509 = d2i_X509(nullptr, &p, static_cast<long>(issuerDer.size()));
        if (std::FILE* f = std::fopen(keyPath.c_str(), "r")) {
            key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
    }
    ~Signer()
    {
        X509_free(x509);
        X509_free(issuerX509);
        EVP_PKEY_free(key);
    }
};

void SignBeside(benchmark::State& state, const char* certName, const char* keyName)
{
    // Loaded once, outside the loop, so OpenSSL's part has no file reading in it, while Sign reads
    // the key file on every pass.
    const Signer s(certName, keyName);
    if (!s.cert || !s.x509 || !s.key) {
        state.SkipWithError("the test PKI is incomplete");
        return;
    }
    qvbench::SideBySide timed;
    for (auto _ : state) {
        CRequest request(s.cert.get(), s.issuer.get());
        request.put_UseNonce(false);
        OCSP_REQUEST* req = OCSP_REQUEST_new();
        // The request takes ownership of the id, so OCSP_REQUEST_free below releases both. No
        // nonce is added here, which matches put_UseNonce(false) above.
        OCSP_request_add0_id(req, OCSP_cert_to_id(EVP_sha1(), s.x509, s.issuerX509));

        timed.Start();
        request.Sign(s.cert.get(), IncludeSigner, static_cast<const wchar_t*>(nullptr));
        DWORD size = 0;
        request.Export(nullptr, &size);
        timed.Switch();
        // With flags of 0 OpenSSL puts the signer's certificate into the request, as IncludeSigner
        // does on the other side.
        const int ok = OCSP_request_sign(req, s.x509, s.key, EVP_sha256(), nullptr, 0);
        const int length = i2d_OCSP_REQUEST(req, nullptr);
        timed.Stop();
        // Freed after Stop, so the release is not timed, and before the check, so the break leaks
        // nothing.
        OCSP_REQUEST_free(req);
        if (ok != 1 || length <= 0 || size == 0) {
            state.SkipWithError("signing failed");
            break;
        }
        benchmark::DoNotOptimize(size);
    }
    timed.Report(state, "ours_ns", "openssl_ns");
}

void BM_SignRequestRsa2048(benchmark::State& state)
{
    SignBeside(state, "leaf-rsa", "rsa-leaf");
}
BENCHMARK(BM_SignRequestRsa2048);

void BM_SignRequestEcP256(benchmark::State& state)
{
    SignBeside(state, "leaf-ec", "ec-leaf");
}
BENCHMARK(BM_SignRequestEcP256);

}  // namespace
