// The message library beside OpenSSL's OCSP API doing the same work:
//   - encoding a one-certificate request with a 16-byte nonce (CertID by
//     SHA-1 from the certificate and its issuer, nonce from RAND_bytes);
//   - decoding a typical 1.5 KB response with its responder certificate
//     embedded, down to the basic response, and reading its fields.
// Fixtures: the test PKI (tests/pki/make-pki.sh) and its response. OpenSSL starts from
// parsed X509 objects (OCSP_cert_to_id takes them), while our side parses
// both certificates from DER in every iteration.
#include <quorvex/msg/asn1.h>
#include <quorvex/msg/ocsp.h>
#include <quorvex/msg/ocsp_ext.h>

#include "bench_pki.h"

#include <benchmark/benchmark.h>

#include <openssl/ocsp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;

namespace {

// The default member initializers do the loading, so constructing the struct reads all three
// files.
struct Fixtures {
    std::vector<BYTE> ca = qvbench::Pki().bytes("intermediate-ca.der"), leaf = qvbench::Pki().bytes("leaf-rsa.der"),
                      response = qvbench::Pki().bytes("ocsp/response.der");
};

// The files are read on the first call and shared by all the benchmarks afterwards. Each benchmark
// calls this ahead of its loop, which keeps the file reads out of the timing.
const Fixtures& Data()
{
    static const Fixtures f;
    return f;
}

X509* ParseX509(const std::vector<BYTE>& der)
{
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and not the
    // vector's own pointer. The caller owns the returned object and releases it with X509_free.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x)
        throw std::runtime_error("bad fixture certificate");
    return x;
}

void EncodeRequest_Quorvex(benchmark::State& state)
{
    const Fixtures& d = Data();
    // Built once outside the loop, so the cost of turning the dotted string into an identifier is
    // not part of the figure.
    const ASN1::CAlgorithmIdentifierEx sha1("1.3.14.3.2.26");
    for (auto _ : state) {
        CSingleRequestList list;
        list.emplace_back(CReqCert(CCertID(sha1, d.leaf, d.ca)));
        ASN1::CBigInteger random(16);
        // Fills the 16 bytes of the number in place. A fresh nonce is drawn in each iteration,
        // matching the OpenSSL side, which also generates one per request.
        RAND_bytes(random.pbData(), static_cast<int>(random.cbData()));
        CExtNonce nonce;
        nonce.put_nonce(ASN1::toOctetString(random));
        ASN1::CExtensions exts;
        exts.emplace_back(nonce, false);
        CRequestMessage m;
        m.put_requestList(list);
        m.put_requestExtensions(&exts);
        CBlob der = m.encode();
        // Marks the encoded bytes as used, so the compiler cannot drop the work that produced
        // them.
        benchmark::DoNotOptimize(der.pbData());
    }
}

void EncodeRequest_OpenSSL(benchmark::State& state)
{
    const Fixtures& d = Data();
    // Parsed ahead of the loop and freed after it, so the iterations measure only building and
    // encoding the request.
    X509* cert = ParseX509(d.leaf);
    X509* issuer = ParseX509(d.ca);
    for (auto _ : state) {
        OCSP_REQUEST* req = OCSP_REQUEST_new();
        OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert, issuer);
        // An add0 call hands the id over to the request. OCSP_REQUEST_free below releases it too,
        // and a separate free of the id would release it twice.
        OCSP_request_add0_id(req, id);
        // With a null value OpenSSL generates the nonce itself, here 16 random bytes, the same
        // length as in the benchmark above.
        OCSP_request_add1_nonce(req, nullptr, 16);
        // Must be null on entry: i2d then allocates the buffer and points der at it. With a
        // non-null pointer it would write to that address instead. The buffer is released with
        // OPENSSL_free.
        unsigned char* der = nullptr;
        const int len = i2d_OCSP_REQUEST(req, &der);
        benchmark::DoNotOptimize(len);
        benchmark::DoNotOptimize(der);
        OPENSSL_free(der);
        OCSP_REQUEST_free(req);
    }
    X509_free(issuer);
    X509_free(cert);
}

// Decodes in two steps, first the outer message and then the basic response inside it, and touches
// the same kinds of fields as the OpenSSL version. A field added to one of the two should be added
// to the other, or the figures stop being comparable.
void DecodeResponse_Quorvex(benchmark::State& state)
{
    const std::vector<BYTE>& der = Data().response;
    for (auto _ : state) {
        CResponseMessage m;
        m.decode(der);
        benchmark::DoNotOptimize(m.get_responseStatus());
        CBasicResponse b;
        // Works from the outer message's buffer and its response field, so the outer decode has to
        // come first and the fixture has to be a response that carries a body.
        b.decode(m.get_buffer(), *m.get_response());
        benchmark::DoNotOptimize(b.get_responderID().get_type());
        benchmark::DoNotOptimize(b.get_responderID().get_value().data());
        benchmark::DoNotOptimize(b.get_producedAt().ticks());
        for (const CSingleResponse& sr : b.get_responses()) {
            const CCertID* id = sr.get_reqCert().get_certID();
            benchmark::DoNotOptimize(id->get_hashAlgorithm().get_algorithm());
            benchmark::DoNotOptimize(id->get_issuerNameHash().data());
            benchmark::DoNotOptimize(id->get_issuerKeyHash().data());
            benchmark::DoNotOptimize(id->get_serialNumber().data());
            benchmark::DoNotOptimize(sr.get_certStatus().get_type());
            benchmark::DoNotOptimize(sr.get_certStatus().get_revocationTime());
            benchmark::DoNotOptimize(sr.get_thisUpdate().ticks());
            benchmark::DoNotOptimize(sr.get_nextUpdate());
        }
        // The result is used without a test, so the fixture response must contain a nonce
        // extension; the line after next likewise needs at least one embedded certificate.
        const ASN1::CExtension* nonce = b.get_responseExtensions()->find(szOID_PKIX_OCSP_NONCE);
        benchmark::DoNotOptimize(nonce->get_extnValue().data());
        benchmark::DoNotOptimize(b.get_certs()->front().data());
        benchmark::DoNotOptimize(b.get_signatureAlgorithm().get_algorithm());
        benchmark::DoNotOptimize(b.get_signature().data());
    }
}

void DecodeResponse_OpenSSL(benchmark::State& state)
{
    const std::vector<BYTE>& der = Data().response;
    for (auto _ : state) {
        // A fresh copy in every iteration, because d2i_OCSP_RESPONSE advances it past the
        // response; reusing it would start the next parse at the end of the data.
        const unsigned char* p = der.data();
        OCSP_RESPONSE* r = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
        benchmark::DoNotOptimize(OCSP_response_status(r));
        // A get1 call returns an object of the caller's own, so it is freed separately from the
        // outer response. The get0 results below belong to it and must not be freed.
        OCSP_BASICRESP* bs = OCSP_response_get1_basic(r);
        const ASN1_OCTET_STRING* keyId = nullptr;
        const X509_NAME* name = nullptr;
        // A responder is identified either by name or by key hash: the call sets one of the two
        // pointers and leaves the other null.
        OCSP_resp_get0_id(bs, &keyId, &name);
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(OCSP_resp_get0_produced_at(bs));
        const int n = OCSP_resp_count(bs);
        for (int i = 0; i < n; ++i) {
            OCSP_SINGLERESP* s = OCSP_resp_get0(bs, i);
            ASN1_OCTET_STRING *nameHash = nullptr, *keyHash = nullptr;
            ASN1_OBJECT* md = nullptr;
            ASN1_INTEGER* serial = nullptr;
            // The cast is needed because OCSP_id_get0_info takes a non-const id, while the getter
            // returns a const one. The id is only read here.
            OCSP_id_get0_info(&nameHash, &md, &keyHash, &serial, const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(s)));
            benchmark::DoNotOptimize(nameHash);
            benchmark::DoNotOptimize(md);
            benchmark::DoNotOptimize(keyHash);
            benchmark::DoNotOptimize(serial);
            int reason = 0;
            ASN1_GENERALIZEDTIME *rev = nullptr, *thisUpd = nullptr, *nextUpd = nullptr;
            // The reason and revocation time are filled in only for a revoked certificate; for
            // other statuses the initial 0 and null remain.
            benchmark::DoNotOptimize(OCSP_single_get0_status(s, &reason, &rev, &thisUpd, &nextUpd));
            benchmark::DoNotOptimize(thisUpd);
            benchmark::DoNotOptimize(nextUpd);
        }
        // The search starts after the given index, so -1 covers the extensions from the first one.
        // The inner call yields an index, which the outer one turns into the extension.
        X509_EXTENSION* ext = OCSP_BASICRESP_get_ext(bs, OCSP_BASICRESP_get_ext_by_NID(bs, NID_id_pkix_OCSP_Nonce, -1));
        benchmark::DoNotOptimize(X509_EXTENSION_get_data(ext));
        benchmark::DoNotOptimize(sk_X509_value(OCSP_resp_get0_certs(bs), 0));
        benchmark::DoNotOptimize(OCSP_resp_get0_tbs_sigalg(bs));
        benchmark::DoNotOptimize(OCSP_resp_get0_signature(bs));
        OCSP_BASICRESP_free(bs);
        OCSP_RESPONSE_free(r);
    }
}

}  // namespace

// Registered in pairs, so each result is listed next to that of its OpenSSL counterpart.
BENCHMARK(EncodeRequest_Quorvex);
BENCHMARK(EncodeRequest_OpenSSL);
BENCHMARK(DecodeResponse_Quorvex);
BENCHMARK(DecodeResponse_OpenSSL);
