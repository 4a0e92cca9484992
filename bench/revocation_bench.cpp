// The OCSP responder chain policy and the CRL revocation check, beside the
// OpenSSL calls that do the same CRL work (signature check and serial
// lookup), over the revocation test PKI (tests/pki/make-revocation-pki.sh).
// Nothing here touches the network: the CRL comes from a store.
#include <quorvex/platform/crypt_verify.h>

#include "platform/crypt/owners.h"

#include <openssl/x509.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Velkaro;

class RevPki {
public:
    RevPki()
    {
        m_dir = std::filesystem::temp_directory_path() / ("quorvex-rev-bench-" + std::to_string(::getpid()));
        std::string cmd = "bash '" + std::string(QUORVEX_SOURCE_DIR) + "/tests/pki/make-revocation-pki.sh' '" +
                          m_dir.string() + "' http://127.0.0.1:1 http://127.0.0.1:1 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("make-revocation-pki.sh failed");
    }
    ~RevPki() { std::filesystem::remove_all(m_dir); }
    std::vector<BYTE> Bytes(const std::string& file) const
    {
        std::ifstream in(m_dir / file, std::ios::binary);
        return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
    }
    Crypt::UniqueCertContext Cert(const std::string& name) const
    {
        auto der = Bytes(name + ".der");
        return Crypt::UniqueCertContext(
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    }

private:
    std::filesystem::path m_dir;
};

const RevPki& Pki()
{
    static RevPki pki;
    return pki;
}

void BM_ResponderPolicy(benchmark::State& state)
{
    auto roots = Crypt::UniqueCertStore(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    auto cas = Crypt::UniqueCertStore(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    auto root = Pki().Cert("root-ca");
    auto inter = Pki().Cert("inter-ca");
    auto responder = Pki().Cert("resp-delegated");
    CertAddCertificateContextToStore(roots.get(), root.get(), CERT_STORE_ADD_ALWAYS, nullptr);
    CertAddCertificateContextToStore(cas.get(), inter.get(), CERT_STORE_ADD_ALWAYS, nullptr);
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = roots.get();
    HCERTCHAINENGINE rawEngine = nullptr;
    CertCreateCertificateChainEngine(&config, &rawEngine);
    Crypt::UniqueChainEngine engine(rawEngine);
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    CertGetCertificateChain(engine.get(), responder.get(), nullptr, cas.get(), nullptr, 0, nullptr, &rawChain);
    Crypt::UniqueChainContext chain(rawChain);

    // A CertID of inter-ca by SHA-1, as a response carries it.
    BYTE nameHash[20], keyHash[20];
    std::vector<OCSP_CERT_ID> ids(static_cast<size_t>(state.range(0)));
    std::vector<BYTE> interDer(inter->pbCertEncoded, inter->pbCertEncoded + inter->cbCertEncoded);
    const unsigned char* p = interDer.data();
    std::unique_ptr<::X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(interDer.size())),
                                                  &X509_free);
    unsigned len = 0;
    X509_NAME_digest(X509_get_subject_name(x.get()), EVP_sha1(), nameHash, &len);
    X509_pubkey_digest(x.get(), EVP_sha1(), keyHash, &len);
    for (auto& id : ids) {
        id.HashAlgorithm.pszObjId = "1.3.14.3.2.26";
        id.IssuerNameHash = {20, nameHash};
        id.IssuerKeyHash = {20, keyHash};
    }
    std::vector<DWORD> authorized(ids.size());
    for (auto _ : state) {
        OCSP_RESPONDER_POLICY_PARA ocspPara{sizeof ocspPara, nullptr, static_cast<DWORD>(ids.size()), ids.data()};
        OCSP_RESPONDER_POLICY_STATUS ocspStatus{};
        ocspStatus.cbSize = sizeof ocspStatus;
        ocspStatus.rgdwAuthorized = authorized.data();
        CERT_CHAIN_POLICY_PARA para{sizeof para, 0, &ocspPara};
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        status.pvExtraPolicyStatus = &ocspStatus;
        if (!CertVerifyCertificateChainPolicy(OCSP_RESPONDER_CHAIN_POLICY, chain.get(), &para, &status) ||
            status.dwError || ocspStatus.dwError || !authorized[0])
            state.SkipWithError("the policy did not authorize");
        benchmark::DoNotOptimize(authorized.data());
    }
}
BENCHMARK(BM_ResponderPolicy)->Arg(1)->Arg(20);

// One revocation check of `contexts[0]` against the CRLs of `store`;
// whether it was judged not revoked.
bool JudgedGood(void* contexts[1], PCCERT_CONTEXT issuer, HCERTSTORE& store)
{
    CERT_REVOCATION_PARA para{};
    para.cbSize = CERT_REVOCATION_PARA_BASE_SIZE;
    para.pIssuerCert = issuer;
    para.cCertStore = 1;
    para.rgCertStore = &store;
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof status;
    return CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0, &para, &status) != FALSE;
}

void BM_RevocationFromHeldCrl(benchmark::State& state)
{
    auto leaf = Pki().Cert("leaf-good");
    auto issuer = Pki().Cert("inter-ca");
    auto crl = Pki().Bytes("crl/inter.crl");
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CertAddEncodedCRLToStore(store, X509_ASN_ENCODING, crl.data(), static_cast<DWORD>(crl.size()),
                             CERT_STORE_ADD_ALWAYS, nullptr);
    void* contexts[] = {const_cast<CERT_CONTEXT*>(leaf.get())};
    for (auto _ : state) {
        if (!JudgedGood(contexts, issuer.get(), store))
            state.SkipWithError("not judged good");
    }
    CertCloseStore(store, 0);
}
BENCHMARK(BM_RevocationFromHeldCrl);

// The same with certificates the process has not judged before: new
// contexts of the leaf and of its issuer for every check (made in the
// timing, from their DER; the CRL and its remembered signature stay), as a
// chain of certificates met for the first time brings them.
void BM_RevocationNewContexts(benchmark::State& state)
{
    const auto leafDer = Pki().Bytes("leaf-good.der");
    const auto issuerDer = Pki().Bytes("inter-ca.der");
    auto crl = Pki().Bytes("crl/inter.crl");
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CertAddEncodedCRLToStore(store, X509_ASN_ENCODING, crl.data(), static_cast<DWORD>(crl.size()),
                             CERT_STORE_ADD_ALWAYS, nullptr);
    for (auto _ : state) {
        Crypt::UniqueCertContext leaf(CertCreateCertificateContext(X509_ASN_ENCODING, leafDer.data(),
                                                                   static_cast<DWORD>(leafDer.size())));
        Crypt::UniqueCertContext issuer(CertCreateCertificateContext(X509_ASN_ENCODING, issuerDer.data(),
                                                                     static_cast<DWORD>(issuerDer.size())));
        void* contexts[] = {const_cast<CERT_CONTEXT*>(leaf.get())};
        if (!JudgedGood(contexts, issuer.get(), store))
            state.SkipWithError("not judged good");
    }
    CertCloseStore(store, 0);
}
BENCHMARK(BM_RevocationNewContexts);

// A CRL met for the first time: a new CRL context for every check, so its
// signature is verified each time (the issuer's key is the process's
// already), beside the certificate contexts, which stay.
void BM_RevocationNewCrl(benchmark::State& state)
{
    auto leaf = Pki().Cert("leaf-good");
    auto issuer = Pki().Cert("inter-ca");
    const auto crl = Pki().Bytes("crl/inter.crl");
    void* contexts[] = {const_cast<CERT_CONTEXT*>(leaf.get())};
    for (auto _ : state) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        CertAddEncodedCRLToStore(store, X509_ASN_ENCODING, crl.data(), static_cast<DWORD>(crl.size()),
                                 CERT_STORE_ADD_ALWAYS, nullptr);
        if (!JudgedGood(contexts, issuer.get(), store))
            state.SkipWithError("not judged good");
        CertCloseStore(store, 0);
    }
}
BENCHMARK(BM_RevocationNewCrl);

// What OpenSSL does for one CRL check once both are parsed: the CRL's
// signature with the issuer's key, then the serial lookup.
void BM_OpenSslCrlCheck(benchmark::State& state)
{
    auto crlDer = Pki().Bytes("crl/inter.crl");
    auto issuerDer = Pki().Bytes("inter-ca.der");
    auto leafDer = Pki().Bytes("leaf-good.der");
    const unsigned char* p = crlDer.data();
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(crlDer.size())),
                                                          &X509_CRL_free);
    p = issuerDer.data();
    std::unique_ptr<::X509, decltype(&X509_free)> issuer(d2i_X509(nullptr, &p, static_cast<long>(issuerDer.size())),
                                                       &X509_free);
    p = leafDer.data();
    std::unique_ptr<::X509, decltype(&X509_free)> leaf(d2i_X509(nullptr, &p, static_cast<long>(leafDer.size())),
                                                     &X509_free);
    for (auto _ : state) {
        X509_REVOKED* entry = nullptr;
        if (X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer.get())) != 1 ||
            X509_CRL_get0_by_serial(crl.get(), &entry, X509_get_serialNumber(leaf.get())) != 0)
            state.SkipWithError("openssl did not judge it good");
    }
}
BENCHMARK(BM_OpenSslCrlCheck);

}  // namespace
