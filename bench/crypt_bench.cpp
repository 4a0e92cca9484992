// Certificate services beside the same work done by OpenSSL: making a
// context from DER (our field parser) against d2i_X509, and building and
// judging a three-certificate chain against X509_verify_cert, warm and
// cold, a hostile set of look-alike issuers against the same, and making a
// public key from its components against d2i_PUBKEY.
#include <quorvex/platform/crypt.h>

#include "platform/crypt/chain.h"
#include "platform/crypt/context.h"
#include "platform/crypt/digest.h"
#include "platform/crypt/keys.h"
#include "platform/crypt/owners.h"

#include "bench_pki.h"

#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// The test PKI's root in a store of its own, the intermediate in another,
// and an engine that takes the root as its only one (`exclusive`) or beside
// the system's; nothing of the user's or the system's stores counts.
struct ChainSetUp {
    Crypt::UniqueCertStore roots{CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)};
    Crypt::UniqueCertStore inter{CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)};
    Crypt::UniqueChainEngine engine;

    explicit ChainSetUp(bool exclusive)
    {
        ::setenv("XDG_DATA_HOME", "/nonexistent/quorvex-bench", 1);
        ::setenv("SSL_CERT_DIR", "/nonexistent/quorvex-bench", 1);
        const auto add = [](HCERTSTORE s, const std::vector<BYTE>& der) {
            CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_ALWAYS, nullptr);
        };
        add(roots.get(), Pki().Der("root-ca"));
        add(inter.get(), Pki().Der("intermediate-ca"));
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        (exclusive ? config.hExclusiveRoot : config.hAdditionalRoot) = roots.get();
        HCERTCHAINENGINE h = nullptr;
        CertCreateCertificateChainEngine(&config, &h);
        engine.reset(h);
    }
};

// A chain build as the system does it: certificates parsed from DER
// beforehand, then the chain built and its signatures verified.
void BM_ChainEngine(benchmark::State& state)
{
    const ChainSetUp set(true);
    auto der = Pki().Der("leaf-rsa");
    Crypt::UniqueCertContext leaf(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    for (auto _ : state) {
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        CertGetCertificateChain(set.engine.get(), leaf.get(), nullptr, set.inter.get(), nullptr, 0, nullptr, &chain);
        if (chain->TrustStatus.dwErrorStatus != 0)
            state.SkipWithError("chain not trusted");
        CertFreeCertificateChain(chain);
    }
}
BENCHMARK(BM_ChainEngine);

// A build for an end certificate the engine has not kept a chain of (a
// responder met for the first time), its context new, the stores' contexts
// and every signature known to the process: what a build costs besides its
// signature checks.
void BM_ChainEngineNewEnd(benchmark::State& state)
{
    const ChainSetUp set(false);
    // The default engine, whose kept chains ForgetKeptChains empties.
    CertSetDefaultChainEngine(set.engine.get());
    const auto der = Pki().Der("ocsp-responder-rsa");
    for (auto _ : state) {
        state.PauseTiming();
        Crypt::ForgetKeptChains();
        Crypt::UniqueCertContext end(
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
        state.ResumeTiming();
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        CertGetCertificateChain(nullptr, end.get(), nullptr, set.inter.get(), nullptr, 0, nullptr, &chain);
        if (chain->TrustStatus.dwErrorStatus & ~DWORD{CERT_TRUST_REVOCATION_STATUS_UNKNOWN})
            state.SkipWithError("chain not trusted");
        CertFreeCertificateChain(chain);
    }
    CertSetDefaultChainEngine(nullptr);
}
BENCHMARK(BM_ChainEngineNewEnd);

// A chain of the leaf built from the bytes, with the root as the only
// anchor and the intermediate as the other certificate: whether it is
// trusted.
bool ChainFromBytesTrusted(const std::vector<BYTE>& rootDer, const std::vector<BYTE>& interDer,
                           const std::vector<BYTE>& leafDer)
{
    Crypt::UniqueCertStore roots(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    Crypt::UniqueCertStore inter(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    CertAddEncodedCertificateToStore(roots.get(), X509_ASN_ENCODING, rootDer.data(), static_cast<DWORD>(rootDer.size()),
                                     CERT_STORE_ADD_ALWAYS, nullptr);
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
    Crypt::UniqueChainContext owned(chain);
    return chain && chain->TrustStatus.dwErrorStatus == 0;
}

// The same from bytes each time: nothing parsed or verified before, as when a
// response brings its responder's certificate.
void BM_ChainEngineCold(benchmark::State& state)
{
    ::setenv("XDG_DATA_HOME", "/nonexistent/quorvex-bench", 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent/quorvex-bench", 1);
    auto rootDer = Pki().Der("root-ca"), interDer = Pki().Der("intermediate-ca"), leafDer = Pki().Der("leaf-rsa");
    const bool firstUse = state.range(0) != 0;
    for (auto _ : state) {
        if (firstUse) {
            state.PauseTiming();
            Crypt::ForgetKeysAndSignatures();
            state.ResumeTiming();
        }
        if (!ChainFromBytesTrusted(rootDer, interDer, leafDer))
            state.SkipWithError("chain not trusted");
    }
}
// 0: new contexts, the process has seen the keys and signatures before;
// 1: as the first chain of the process (key and signature memories empty).
BENCHMARK(BM_ChainEngineCold)->Arg(0)->Arg(1);

// `quorvex check --issuer` as the first work of its process: the tool
// checks that the issuer's key verifies the leaf's signature, then a chain
// build of the same leaf (from a context of its own) follows. Argument 0:
// the chain build alone; 1: the issuer check, then the chain build, which
// finds that check's proof remembered; 2: the issuer check alone. Key and
// signature memories are emptied before each iteration (untimed).
void BM_IssuerCheckThenChain(benchmark::State& state)
{
    ::setenv("XDG_DATA_HOME", "/nonexistent/quorvex-bench", 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent/quorvex-bench", 1);
    auto rootDer = Pki().Der("root-ca"), interDer = Pki().Der("intermediate-ca"), leafDer = Pki().Der("leaf-rsa");
    const auto context = [](const std::vector<BYTE>& der) {
        return Crypt::UniqueCertContext(
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    };
    const bool check = state.range(0) != 0, chain = state.range(0) != 2;
    for (auto _ : state) {
        state.PauseTiming();
        Crypt::ForgetKeysAndSignatures();
        state.ResumeTiming();
        if (check) {
            const auto leaf = context(leafDer), issuer = context(interDer);
            if (!Crypt::VerifySignedBy(*Crypt::CertObject::From(leaf.get()), *Crypt::CertObject::From(issuer.get())))
                state.SkipWithError("the issuer does not verify the leaf");
        }
        if (!chain)
            continue;
        if (!ChainFromBytesTrusted(rootDer, interDer, leafDer))
            state.SkipWithError("chain not trusted");
    }
}
BENCHMARK(BM_IssuerCheckThenChain)->Arg(0)->Arg(1)->Arg(2);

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

// Sets of look-alike issuers (tests/pki/make-hostile-set.sh), made once per
// size.
struct HostileSet {
    std::vector<BYTE> leaf;
    std::vector<std::vector<BYTE>> certs;  // DER
};

const HostileSet& Hostile(int n)
{
    static std::map<int, HostileSet> sets;
    auto it = sets.find(n);
    if (it != sets.end())
        return it->second;
    auto dir = std::filesystem::temp_directory_path() /
               ("quorvex-hostile-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    std::string cmd = "bash '" + std::string(QUORVEX_SOURCE_DIR) + "/tests/pki/make-hostile-set.sh' '" + dir.string() +
                      "' " + std::to_string(n) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("make-hostile-set.sh failed");
    auto read = [&](const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
    };
    HostileSet set;
    auto leafs = Crypt::ReadCertificates(read("leaf.pem"), false);
    set.leaf.assign(leafs.at(0)->der().begin(), leafs.at(0)->der().end());
    for (const auto& c : Crypt::ReadCertificates(read("hostile.pem"), false))
        set.certs.emplace_back(c->der().begin(), c->der().end());
    std::filesystem::remove_all(dir);
    return sets.emplace(n, std::move(set)).first->second;
}

// One chain build over the set as a response would bring it: contexts made
// from the bytes, nothing about these keys known to the process. The time
// counted is the build alone; no anchor is configured.
void BM_HostileSetEngine(benchmark::State& state)
{
    ::setenv("XDG_DATA_HOME", "/nonexistent/quorvex-bench", 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent/quorvex-bench", 1);
    const HostileSet& set = Hostile(static_cast<int>(state.range(0)));
    Crypt::UniqueCertStore roots(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = roots.get();
    HCERTCHAINENGINE h = nullptr;
    CertCreateCertificateChainEngine(&config, &h);
    Crypt::UniqueChainEngine engine(h);
    Crypt::UniqueCertStore extra;
    Crypt::UniqueCertContext leaf;
    for (auto _ : state) {
        state.PauseTiming();
        // The last round's certificates go outside the time counted, as
        // OpenSSL's do below.
        leaf.reset();
        extra.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        Crypt::ForgetKeysAndSignatures();
        for (const auto& der : set.certs)
            CertAddEncodedCertificateToStore(extra.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_ALWAYS, nullptr);
        leaf.reset(
            CertCreateCertificateContext(X509_ASN_ENCODING, set.leaf.data(), static_cast<DWORD>(set.leaf.size())));
        state.ResumeTiming();
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        CertGetCertificateChain(engine.get(), leaf.get(), nullptr, extra.get(), nullptr, 0, nullptr, &chain);
        if (chain->TrustStatus.dwErrorStatus == 0)
            state.SkipWithError("a hostile set made a trusted chain");
        CertFreeCertificateChain(chain);
    }
    state.counters["certs"] = static_cast<double>(set.certs.size());
}
BENCHMARK(BM_HostileSetEngine)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_HostileSetOpenSsl(benchmark::State& state)
{
    const HostileSet& set = Hostile(static_cast<int>(state.range(0)));
    auto parse = [](const std::vector<BYTE>& der) {
        const unsigned char* p = der.data();
        return Crypt::UniqueX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    };
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Crypt::UniqueX509> certs;
        for (const auto& der : set.certs)
            certs.push_back(parse(der));
        auto leaf = parse(set.leaf);
        X509_STORE* store = X509_STORE_new();
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        for (auto& c : certs)
            sk_X509_push(untrusted, c.get());
        state.ResumeTiming();
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
        if (X509_verify_cert(ctx) == 1)
            state.SkipWithError("openssl trusted a hostile set");
        X509_STORE_CTX_free(ctx);
        state.PauseTiming();
        sk_X509_free(untrusted);
        X509_STORE_free(store);
        certs.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HostileSetOpenSsl)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

// A public key of a certificate (RSA-2048): OpenSSL's generic decoder
// against ours from the parsed components, and our cached form.
std::vector<BYTE> LeafSpki()
{
    auto certs = Crypt::ReadCertificates(Pki().Der("leaf-rsa"), false);
    auto spki = certs.at(0)->fields().subjectPublicKeyInfo;
    return {spki.begin(), spki.end()};
}

void BM_KeyD2iPubkey(benchmark::State& state)
{
    const auto spki = LeafSpki();
    for (auto _ : state) {
        const unsigned char* p = spki.data();
        Crypt::UniqueEvpPkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
        benchmark::DoNotOptimize(key.get());
    }
}
BENCHMARK(BM_KeyD2iPubkey);

void BM_KeyFromComponents(benchmark::State& state)
{
    const auto spki = LeafSpki();
    for (auto _ : state) {
        auto key = Crypt::MakePublicKey(spki);
        benchmark::DoNotOptimize(key.get());
    }
}
BENCHMARK(BM_KeyFromComponents);

void BM_KeyCached(benchmark::State& state)
{
    const auto spki = LeafSpki();
    for (auto _ : state) {
        auto key = Crypt::PublicKeyFromSpki(spki);
        benchmark::DoNotOptimize(key.get());
    }
}
BENCHMARK(BM_KeyCached);

}  // namespace

namespace {

// What a key seen for the first time costs a signature check: the key made
// from its components and OpenSSL's set-up for a new modulus, beside a check
// with a key made before (the leaf's signature under the intermediate's
// RSA-2048 key).
struct SignedByIntermediate {
    std::vector<BYTE> spki, tbs, signature;
    SignedByIntermediate()
    {
        auto leaf = Crypt::ReadCertificates(Pki().Der("leaf-rsa"), false).at(0);
        auto ca = Crypt::ReadCertificates(Pki().Der("intermediate-ca"), false).at(0);
        const auto& f = leaf->fields();
        tbs.assign(f.tbs.begin(), f.tbs.end());
        signature.assign(f.signatureValue.begin(), f.signatureValue.end());
        const auto s = ca->fields().subjectPublicKeyInfo;
        spki.assign(s.begin(), s.end());
    }
    bool Check(EVP_PKEY* key) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
               EVP_DigestVerify(md.get(), signature.data(), signature.size(), tbs.data(), tbs.size()) == 1;
    }
};

void BM_VerifyKnownKey_OpenSsl(benchmark::State& state)
{
    const SignedByIntermediate s;
    auto key = Crypt::MakePublicKey(s.spki);
    for (auto _ : state)
        if (!s.Check(key.get()))
            state.SkipWithError("does not verify");
}
BENCHMARK(BM_VerifyKnownKey_OpenSsl);

void BM_VerifyNewKey_OpenSsl(benchmark::State& state)
{
    const SignedByIntermediate s;
    for (auto _ : state) {
        auto key = Crypt::MakePublicKey(s.spki);
        if (!s.Check(key.get()))
            state.SkipWithError("does not verify");
    }
}
BENCHMARK(BM_VerifyNewKey_OpenSsl);

// The same checks through ours: the key kept, and the key forgotten before
// each check (with the memory of proved signatures, one entry), so that it
// is made again.
bool OurCheck(const SignedByIntermediate& s)
{
    return Crypt::Verify("1.2.840.113549.1.1.11", {}, s.spki, s.tbs, s.signature);
}

void BM_VerifyKnownKey_Quorvex(benchmark::State& state)
{
    const SignedByIntermediate s;
    for (auto _ : state)
        if (!OurCheck(s))
            state.SkipWithError("does not verify");
}
BENCHMARK(BM_VerifyKnownKey_Quorvex);

void BM_VerifyNewKey_Quorvex(benchmark::State& state)
{
    const SignedByIntermediate s;
    for (auto _ : state) {
        Crypt::ForgetKeysAndSignatures();
        if (!OurCheck(s))
            state.SkipWithError("does not verify");
    }
}
BENCHMARK(BM_VerifyNewKey_Quorvex);

}  // namespace
