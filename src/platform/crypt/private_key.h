// The private key that goes with a certificate.
#pragma once

#include <quorvex/platform/crypt.h>

#include "platform/crypt/digest.h"

#include <string_view>

namespace Velkaro::Crypt {

// The key at `location`: a key file (PEM or DER; PKCS #8, plain or
// encrypted, or the traditional forms; PKCS #12) or a key on a PKCS #11
// token (a "pkcs11:" URI). `pin` is the key's passphrase or the token's user
// PIN, may be null, and is never kept or traced.
CKey LoadPrivateKey(std::string_view location, const char* pin);

// The private key of `cert` where its key-location property
// (CERT_KEY_PROV_INFO_PROP_ID) names it, as LoadPrivateKey reads it.
CKey AcquireCertificateKey(PCCERT_CONTEXT cert, const char* pin);

}  // namespace Velkaro::Crypt
