// Public keys and names as a certificate from anywhere brings them: the key
// maker over arbitrary SubjectPublicKeyInfo bytes, and the compared form of a
// Name over arbitrary bytes.
#include <quorvex/base/error.h>

#include "platform/crypt/keys.h"
#include "platform/crypt/names.h"

#include <openssl/evp.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    using namespace Velkaro;
    const DER::Input input(data, size);
    if (auto key = Crypt::MakePublicKey(input)) {
        if (EVP_PKEY_get_bits(key.get()) <= 0)
            std::abort();
    }
    try {
        const std::string a = Crypt::CanonicalName(input);
        if (Crypt::CanonicalName(input) != a)
            std::abort();
    } catch (const CAtlException&) {
    }
    return 0;
}
