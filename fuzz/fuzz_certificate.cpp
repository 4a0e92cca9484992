// Parses arbitrary bytes as an X.509 certificate. Every field handed out
// must be a view into the input; one that points elsewhere aborts.
#include "base/certificate.h"

#include <quorvex/base/error.h>

#include <cstdlib>

namespace {

void Within(Velkaro::DER::Input outer, Velkaro::DER::Input view)
{
    if (view.empty())
        return;
    if (view.data() < outer.data() || view.data() + view.size() > outer.data() + outer.size())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Velkaro;
    const DER::Input in(data, size);
    X509::CertificateFields f;
    try {
        X509::ParseCertificate(in, f);
    } catch (const CAtlException&) {
        return 0;
    }
    for (DER::Input v : {f.tbs, f.serialNumber, f.signatureAlgorithm, f.signatureAlgorithmOid, f.signatureAlgorithmParams,
                         f.issuer, f.subject, f.subjectPublicKeyInfo, f.publicKeyAlgorithmOid,
                         f.publicKeyAlgorithmParams, f.publicKey, f.signatureValue})
        Within(in, v);
    for (const auto& e : f.extensions) {
        Within(in, e.oid);
        Within(in, e.value);
        if (f.FindExtension(DER::OidToText(e.oid)) != &e)
            std::abort();  // duplicates are rejected, so the first match is this one
    }
    return 0;
}
