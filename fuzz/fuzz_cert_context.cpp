// Certificate services over arbitrary bytes: name and alternative-name
// decoding (CertNameToStrW takes any blob), PEM and DER reading, and for
// whatever parses as a certificate every name type and a chain build, which
// reads the certificate's extensions and verifies its signature.
#include <quorvex/platform/crypt.h>
#include <quorvex/base/error.h>

#include "base/der.h"
#include "platform/crypt/names.h"

#include <cstdlib>

namespace {

using namespace Velkaro;

void Names(PCCERT_CONTEXT c)
{
    wchar_t buf[64];
    DWORD x500 = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    for (DWORD type = CERT_NAME_EMAIL_TYPE; type <= CERT_NAME_UPN_TYPE; ++type)
        for (DWORD flags : {0u, CERT_NAME_ISSUER_FLAG}) {
            const void* para = type == CERT_NAME_RDN_TYPE ? static_cast<const void*>(&x500)
                               : type == CERT_NAME_ATTR_TYPE ? static_cast<const void*>("2.5.4.3")
                                                             : nullptr;
            DWORD n = CertGetNameStringW(c, type, flags, para, buf, 64);
            if (n == 0 || n > 64 || buf[n - 1] != L'\0')
                std::abort();
        }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Keep the user's stores and the system's anchors out of the chain
    // builds, so runs do not depend on the machine.
    ::setenv("XDG_DATA_HOME", "/nonexistent/quorvex-fuzz", 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent/quorvex-fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CERT_NAME_BLOB blob{static_cast<DWORD>(size), data};
    wchar_t text[128];
    for (DWORD type : {CERT_SIMPLE_NAME_STR, CERT_OID_NAME_STR, CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG})
        CertNameToStrW(X509_ASN_ENCODING, &blob, type, text, 128);
    for (unsigned choice : {0u, 1u, 2u, 6u}) {
        try {
            Crypt::GeneralNameTexts(DER::Input(data, size), choice, "1.3.6.1.4.1.311.20.2.3");
        } catch (const Velkaro::CAtlException&) {
        }
    }

    PCCERT_CONTEXT c = CertCreateCertificateContextFromBlob(data, static_cast<DWORD>(size));
    if (c == nullptr)
        return 0;
    Names(c);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_ALWAYS, nullptr);
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = store;
    HCERTCHAINENGINE engine = nullptr;
    CertCreateCertificateChainEngine(&config, &engine);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (CertGetCertificateChain(engine, c, nullptr, store, nullptr, 0, nullptr, &chain)) {
        if (chain->cChain != 1 || chain->rgpChain[0]->cElement == 0)
            std::abort();
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateChainEngine(engine);
    CertCloseStore(store, 0);
    CertFreeCertificateContext(c);
    return 0;
}
