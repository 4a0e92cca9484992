// The GOST algorithms come from OpenSSL's GOST engine where it is installed
// (Debian libengine-gost-openssl). The engine interface is deprecated in
// OpenSSL 3 but is the only one the installed GOST module offers.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "platform/crypt/context.h"

#include <openssl/engine.h>
#include <openssl/err.h>

#include <mutex>

namespace Velkaro::Crypt {

void EnsureGostEngine() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] {
        ENGINE* e = ENGINE_by_id("gost");
        if (e == nullptr) {
            ERR_clear_error();
            return;
        }
        if (ENGINE_init(e) != 1) {
            ENGINE_free(e);
            ERR_clear_error();
            return;
        }
        // Key decoding, signature and digest methods: what verifying a GOST
        // certificate needs. The functional reference is kept for the life
        // of the process.
        ENGINE_register_pkey_asn1_meths(e);
        ENGINE_register_pkey_meths(e);
        ENGINE_register_digests(e);
        ENGINE_free(e);
        ERR_clear_error();
    });
}

}  // namespace Velkaro::Crypt
