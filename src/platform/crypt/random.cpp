// Provider handles and random numbers. A handle points to a
// reference-counted provider object; today every provider is verify-only
// and its random numbers come from OpenSSL's generator. The object is where
// a private key will live once providers can hold one.
#include "platform/crypt/provider.h"

#include "platform/crypt/context.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace Velkaro::Crypt {

Provider* Provider::From(HCRYPTPROV h) noexcept { return reinterpret_cast<Provider*>(h); }

HCRYPTPROV Provider::Handle() noexcept { return reinterpret_cast<HCRYPTPROV>(this); }

void Provider::Release() noexcept
{
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

}  // namespace Velkaro::Crypt

namespace Velkaro {

using Crypt::FailWith;
using Crypt::Provider;

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, const wchar_t* szContainer, const wchar_t*, DWORD, DWORD dwFlags)
{
    if (phProv == nullptr)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    *phProv = 0;
    if ((dwFlags & ~CRYPT_VERIFYCONTEXT) != 0)
        return FailWith<BOOL>(NTE_BAD_FLAGS, FALSE);
    // Key containers are not there yet: only the verify-only form works.
    if ((dwFlags & CRYPT_VERIFYCONTEXT) == 0 || (szContainer != nullptr && szContainer[0] != L'\0'))
        return FailWith<BOOL>(NTE_BAD_KEYSET, FALSE);
    return Crypt::Guarded<BOOL>(FALSE, [&] {
        *phProv = (new Provider())->Handle();
        return TRUE;
    });
}

BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags)
{
    if (hProv == 0 || pdwReserved != nullptr || dwFlags != 0)
        return FailWith<BOOL>(hProv == 0 ? NTE_BAD_UID : E_INVALIDARG, FALSE);
    Provider::From(hProv)->AddRef();
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    if (hProv == 0)
        return FailWith<BOOL>(NTE_BAD_UID, FALSE);
    Provider::From(hProv)->Release();
    if (dwFlags != 0)
        return FailWith<BOOL>(NTE_BAD_FLAGS, FALSE);
    return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer)
{
    if (hProv == 0)
        return FailWith<BOOL>(NTE_BAD_UID, FALSE);
    if (pbBuffer == nullptr && dwLen != 0)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    while (dwLen > 0) {
        int chunk = static_cast<int>(std::min<DWORD>(dwLen, INT_MAX));
        if (RAND_bytes(pbBuffer, chunk) != 1) {
            ERR_clear_error();
            return FailWith<BOOL>(NTE_FAIL, FALSE);
        }
        pbBuffer += chunk;
        dwLen -= static_cast<DWORD>(chunk);
    }
    return TRUE;
}

}  // namespace Velkaro
