// Chain policies by identifier.
#include <quorvex/platform/crypt_verify.h>

#include "platform/crypt/context.h"

namespace Velkaro {

BOOL CertVerifyCertificateChainPolicy(const char*, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA,
                                      PCERT_CHAIN_POLICY_STATUS)
{
    return Crypt::FailWith(E_NOTIMPL, FALSE);
}

BOOL CertInstallChainPolicy(const char*, PFN_CERT_CHAIN_POLICY)
{
    return Crypt::FailWith(E_NOTIMPL, FALSE);
}

}  // namespace Velkaro
