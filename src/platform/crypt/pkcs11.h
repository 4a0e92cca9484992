// Private keys on PKCS #11 tokens (smart cards, HSMs), named by RFC 7512
// "pkcs11:" URIs.
#pragma once

#include "platform/crypt/digest.h"

#include <string_view>

namespace Velkaro::Crypt {

// Whether `location` is a "pkcs11:" URI (the scheme compared without regard
// to case).
bool IsPkcs11Uri(std::string_view location) noexcept;

// The private key the URI names, logged in with `pin` (the token's user
// PIN; may be null where the token needs none). Usable with Sign for as
// long as the returned key lives.
CKey LoadPkcs11Key(std::string_view uri, const char* pin);

}  // namespace Velkaro::Crypt
