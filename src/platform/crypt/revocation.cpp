// The CRL revocation provider.
#include <quorvex/platform/crypt_verify.h>

#include "platform/crypt/context.h"

namespace Velkaro {

PCCRL_CONTEXT CertCreateCRLContext(DWORD, const BYTE*, DWORD) { return Crypt::FailWith(E_NOTIMPL, PCCRL_CONTEXT{}); }
PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT p) { return p; }
BOOL CertFreeCRLContext(PCCRL_CONTEXT) { return TRUE; }
BOOL CertAddCRLContextToStore(HCERTSTORE, PCCRL_CONTEXT, DWORD, PCCRL_CONTEXT*) { return Crypt::FailWith(E_NOTIMPL, FALSE); }
BOOL CertAddEncodedCRLToStore(HCERTSTORE, DWORD, const BYTE*, DWORD, DWORD, PCCRL_CONTEXT*)
{
    return Crypt::FailWith(E_NOTIMPL, FALSE);
}
PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE, PCCRL_CONTEXT) { return Crypt::FailWith(CRYPT_E_NOT_FOUND, PCCRL_CONTEXT{}); }

BOOL CertVerifyRevocation(DWORD, DWORD, DWORD, void*[], DWORD, PCERT_REVOCATION_PARA, PCERT_REVOCATION_STATUS)
{
    return Crypt::FailWith(E_NOTIMPL, FALSE);
}

void CertFlushRevocationCache() {}

}  // namespace Velkaro
