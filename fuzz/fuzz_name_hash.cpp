// Hashes arbitrary bytes as a Name both ways: wherever OpenSSL reads the
// name and hashes it, the subject hash must be OpenSSL's, or the anchor
// files of that subject would not be found.
#include "platform/crypt/names.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const unsigned char* p = data;
    X509_NAME* parsed = d2i_X509_NAME(nullptr, &p, static_cast<long>(size));
    if (parsed == nullptr || p != data + size) {
        X509_NAME_free(parsed);
        ERR_clear_error();
        return 0;
    }
    int ok = 0;
    const unsigned long theirs = X509_NAME_hash_ex(parsed, nullptr, nullptr, &ok);
    X509_NAME_free(parsed);
    ERR_clear_error();
    if (ok != 1)
        return 0;
    std::uint32_t ours = 0;
    if (!Velkaro::Crypt::SubjectNameHash({data, size}, ours) || ours != static_cast<std::uint32_t>(theirs))
        std::abort();
    return 0;
}
