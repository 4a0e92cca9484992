#include "platform/crypt/private_key.h"

#include <quorvex/base/error.h>

#include "platform/crypt/pkcs11.h"

namespace Velkaro::Crypt {

CKey LoadPrivateKey(std::string_view location, const char* pin)
{
    if (IsPkcs11Uri(location))
        return LoadPkcs11Key(location, pin);
    // Key files come with request signing.
    ThrowHResult(E_NOTIMPL);
}

CKey AcquireCertificateKey(PCCERT_CONTEXT, const char*)
{
    ThrowHResult(E_NOTIMPL);
}

}  // namespace Velkaro::Crypt
