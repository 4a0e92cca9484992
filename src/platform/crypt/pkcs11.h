// Private keys on PKCS #11 tokens (smart cards, HSMs), named by RFC 7512
// "pkcs11:" URIs.
//
// The tokens are reached through libp11, which is opened (dlopen) when a
// token key is first asked for, so that the library and its users run
// without it as long as they use no token. The PKCS #11 module is the URI's
// module-path; without one it is p11-kit's proxy module, which loads every
// module the system registers (p11-kit's module configuration).
#pragma once

#include "platform/crypt/digest.h"

#include <string_view>

namespace Velkaro::Crypt {

// Whether `location` is a "pkcs11:" URI (the scheme compared without regard
// to case).
bool IsPkcs11Uri(std::string_view location) noexcept;

// Failures particular to tokens, with the codes the platform's smart-card
// providers give for them.
inline constexpr HRESULT NTE_PROV_TYPE_NOT_DEF = MakeHResult(0x80090017);   // libp11 is not installed
inline constexpr HRESULT NTE_PROVIDER_DLL_FAIL = MakeHResult(0x8009001D);   // the module did not load
inline constexpr HRESULT NTE_PROV_DLL_NOT_FOUND = MakeHResult(0x8009001E);  // no module at the path
inline constexpr HRESULT SCARD_E_NO_SMARTCARD = MakeHResult(0x8010000C);    // no token as the URI names
inline constexpr HRESULT SCARD_W_WRONG_CHV = MakeHResult(0x8010006B);       // the PIN is wrong
inline constexpr HRESULT SCARD_W_CHV_BLOCKED = MakeHResult(0x8010006C);     // the user PIN is locked
inline constexpr HRESULT SCARD_W_CARD_NOT_AUTHENTICATED = MakeHResult(0x8010006F);  // a PIN is needed

// The private key the URI names, logged in with `pin` (the token's user
// PIN; may be null where the token needs none). Usable with Sign for as
// long as the returned key lives: the key holds the loaded module, which is
// shared by every key made from it and let go with the last of them. The
// token stays logged in as long; a further key of it must still come with
// the PIN that logged it in. `pin` is not copied: libp11 keeps the PIN of
// a login (to log in again when a session is lost) and wipes it when the
// module is let go.
//
// The URI's path may give token, manufacturer, model, serial, object, id
// and type (which must be "private"), and the slot-description,
// slot-manufacturer, slot-id, library-manufacturer and library-description
// of where the token sits; its query only module-path (an absolute path).
// The URI must lead to exactly one token (the PIN is tried on no other)
// and, on it, to exactly one private key.
//
// Throws E_INVALIDARG for a malformed URI, an attribute we do not know, a
// URI that fits more than one token or key, and for a PIN in the URI
// (pin-value or pin-source): a PIN written into a URI ends up in shell
// histories, process lists and logs, so it comes only through `pin`.
// Throws NTE_PROV_TYPE_NOT_DEF when libp11 is missing, NTE_PROV_DLL_NOT_FOUND
// when there is no module file (or no p11-kit proxy), NTE_PROVIDER_DLL_FAIL
// when it is no PKCS #11 module or does not start, SCARD_E_NO_SMARTCARD when
// no token fits, SCARD_W_CARD_NOT_AUTHENTICATED when the token needs a PIN
// and none was given, SCARD_W_WRONG_CHV for a wrong PIN, SCARD_W_CHV_BLOCKED
// for a locked user PIN, NTE_FAIL for a login that failed for another
// reason, NTE_NO_KEY when no private key on the token fits, NTE_BAD_KEY when
// the token will not hand out the key.
CKey LoadPkcs11Key(std::string_view uri, const char* pin);

}  // namespace Velkaro::Crypt
