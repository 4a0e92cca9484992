// Key files as a user may point the tool at any file: every form the key
// reader tries (PEM, PKCS #12, encrypted and plain PKCS #8, the traditional
// forms) over arbitrary bytes, with and without a PIN.
#include <quorvex/base/error.h>

#include "platform/crypt/private_key.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    using namespace Velkaro;
    const DER::Input input(data, size);
    for (const char* pin : {static_cast<const char*>(nullptr), "pin"}) {
        try {
            const Crypt::CKey key = Crypt::KeyFromFileBytes(input, pin);
            if (!key)
                std::abort();
            (void)Crypt::SelectSignatureAlgorithm(key);
        } catch (const CAtlException&) {
        }
    }
    return 0;
}
