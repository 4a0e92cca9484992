// Certificate services beside the same work done by OpenSSL: making a
// context from DER (our field parser) against d2i_X509, and building and
// judging a three-certificate chain against X509_verify_cert.
#include <quorvex/platform/crypt.h>

#include "platform/crypt/owners.h"

#include "bench_pki.h"

#include <openssl/x509_vfy.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Velkaro;

// One certificate of the test PKI by name, as DER.
struct PkiFiles {
    std::vector<BYTE> Der(const std::string& name) const { return qvbench::Pki().bytes(name + ".der"); }
};

const PkiFiles& Pki()
{
    static const PkiFiles files;
    return files;
}

void BM_ContextFromDer(benchmark::State& state)
{
    auto der = Pki().Der("leaf-rsa");
    for (auto _ : state) {
        PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        benchmark::DoNotOptimize(c->pCertInfo->cExtension);
        CertFreeCertificateContext(c);
    }
}
BENCHMARK(BM_ContextFromDer);

void BM_OpenSslD2iX509(benchmark::State& state)
{
    auto der = Pki().Der("leaf-rsa");
    for (auto _ : state) {
        const unsigned char* p = der.data();
        ::X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        benchmark::DoNotOptimize(X509_get_ext_count(x));
        X509_free(x);
    }
}
BENCHMARK(BM_OpenSslD2iX509);

// A chain build as the system does it: certificates parsed from DER
// beforehand, then the chain built and its signatures verified.
void BM_ChainEngine(benchmark::State& state)
{
    ::setenv("XDG_DATA_HOME", "/nonexistent/quorvex-bench", 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent/quorvex-bench", 1);
    auto add = [](HCERTSTORE s, const std::vector<BYTE>& der) {
        CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr);
    };
    Crypt::UniqueCertStore roots(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    Crypt::UniqueCertStore inter(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    add(roots.get(), Pki().Der("root-ca"));
    add(inter.get(), Pki().Der("intermediate-ca"));
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = roots.get();
    HCERTCHAINENGINE h = nullptr;
    CertCreateCertificateChainEngine(&config, &h);
    Crypt::UniqueChainEngine engine(h);
    auto der = Pki().Der("leaf-rsa");
    Crypt::UniqueCertContext leaf(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    for (auto _ : state) {
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        CertGetCertificateChain(engine.get(), leaf.get(), nullptr, inter.get(), nullptr, 0, nullptr, &chain);
        if (chain->TrustStatus.dwErrorStatus != 0)
            state.SkipWithError("chain not trusted");
        CertFreeCertificateChain(chain);
    }
}
BENCHMARK(BM_ChainEngine);

// The same from bytes each time: nothing parsed or verified before, as when a
// response brings its responder's certificate.
void BM_ChainEngineCold(benchmark::State& state)
{
    ::setenv("XDG_DATA_HOME", "/nonexistent/quorvex-bench", 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent/quorvex-bench", 1);
    auto rootDer = Pki().Der("root-ca"), interDer = Pki().Der("intermediate-ca"), leafDer = Pki().Der("leaf-rsa");
    for (auto _ : state) {
        Crypt::UniqueCertStore roots(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        Crypt::UniqueCertStore inter(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        CertAddEncodedCertificateToStore(roots.get(), X509_ASN_ENCODING, rootDer.data(),
                                         static_cast<DWORD>(rootDer.size()), CERT_STORE_ADD_ALWAYS, nullptr);
        CertAddEncodedCertificateToStore(inter.get(), X509_ASN_ENCODING, interDer.data(),
                                         static_cast<DWORD>(interDer.size()), CERT_STORE_ADD_ALWAYS, nullptr);
        Crypt::UniqueCertContext leaf(
            CertCreateCertificateContext(X509_ASN_ENCODING, leafDer.data(), static_cast<DWORD>(leafDer.size())));
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        config.hExclusiveRoot = roots.get();
        HCERTCHAINENGINE h = nullptr;
        CertCreateCertificateChainEngine(&config, &h);
        Crypt::UniqueChainEngine engine(h);
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        CertGetCertificateChain(engine.get(), leaf.get(), nullptr, inter.get(), nullptr, 0, nullptr, &chain);
        if (chain->TrustStatus.dwErrorStatus != 0)
            state.SkipWithError("chain not trusted");
        CertFreeCertificateChain(chain);
    }
}
BENCHMARK(BM_ChainEngineCold);

void BM_OpenSslVerifyCertCold(benchmark::State& state)
{
    auto rootDer = Pki().Der("root-ca"), interDer = Pki().Der("intermediate-ca"), leafDer = Pki().Der("leaf-rsa");
    auto parse = [](const std::vector<BYTE>& der) {
        const unsigned char* p = der.data();
        return Crypt::UniqueX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    };
    for (auto _ : state) {
        auto root = parse(rootDer), inter = parse(interDer), leaf = parse(leafDer);
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, root.get());
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        sk_X509_push(untrusted, inter.get());
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
        if (X509_verify_cert(ctx) != 1)
            state.SkipWithError("openssl did not verify");
        X509_STORE_CTX_free(ctx);
        sk_X509_free(untrusted);
        X509_STORE_free(store);
    }
}
BENCHMARK(BM_OpenSslVerifyCertCold);

void BM_OpenSslVerifyCert(benchmark::State& state)
{
    auto parse = [](const std::vector<BYTE>& der) {
        const unsigned char* p = der.data();
        return Crypt::UniqueX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    };
    auto root = parse(Pki().Der("root-ca"));
    auto inter = parse(Pki().Der("intermediate-ca"));
    auto leaf = parse(Pki().Der("leaf-rsa"));
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root.get());
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, inter.get());
    for (auto _ : state) {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
        if (X509_verify_cert(ctx) != 1)
            state.SkipWithError("openssl did not verify");
        X509_STORE_CTX_free(ctx);
    }
    sk_X509_free(untrusted);
    X509_STORE_free(store);
}
BENCHMARK(BM_OpenSslVerifyCert);

}  // namespace
