// Provider handles and random numbers. A handle points to a
// reference-counted provider object; today every provider is verify-only
// and its random numbers come from OpenSSL's generator. The object is where
// a private key will live once providers can hold one.
#include "platform/crypt/provider.h"

#include "platform/crypt/context.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

namespace Velkaro::Crypt {

Provider* Provider::From(HCRYPTPROV h) noexcept { return reinterpret_cast<Provider*>(h); }

HCRYPTPROV Provider::Handle() noexcept { return reinterpret_cast<HCRYPTPROV>(this); }

void Provider::Release() noexcept
{
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

namespace {

// Small requests (nonces) are served from a per-thread block of the
// generator's output: one call into the generator costs as much as a whole
// request, whatever the length. Bytes handed out are wiped from the block;
// a forked child never hands out what its parent may have used.
constexpr std::size_t kPoolBytes = 512;
constexpr DWORD kPooledRequestBytes = 64;

std::atomic<unsigned> g_forkGeneration{0};

void AfterForkInChild() noexcept { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
    BYTE bytes[kPoolBytes];
    std::size_t left = 0;  // unused bytes, at the end of `bytes`
    unsigned generation = 0;

    RandomPool() noexcept
    {
        static const bool registered = ::pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0;
        (void)registered;
    }
    ~RandomPool() { OPENSSL_cleanse(bytes, sizeof bytes); }
    RandomPool(const RandomPool&) = delete;
    RandomPool& operator=(const RandomPool&) = delete;

    bool Take(BYTE* out, std::size_t n) noexcept
    {
        const unsigned now = g_forkGeneration.load(std::memory_order_relaxed);
        if (generation != now) {
            OPENSSL_cleanse(bytes, sizeof bytes);
            left = 0;
            generation = now;
        }
        if (left < n) {
            if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) {
                left = 0;
                return false;
            }
            left = sizeof bytes;
        }
        BYTE* from = bytes + (sizeof bytes - left);
        std::memcpy(out, from, n);
        OPENSSL_cleanse(from, n);
        left -= n;
        return true;
    }
};

// The generator's bytes for `out`, from the thread's pool when the request
// is small.
bool RandomBytes(BYTE* out, DWORD length) noexcept
{
    if (length <= kPooledRequestBytes) {
        thread_local RandomPool pool;
        return pool.Take(out, length);
    }
    while (length > 0) {
        const int chunk = static_cast<int>(std::min<DWORD>(length, INT_MAX));
        if (RAND_bytes(out, chunk) != 1)
            return false;
        out += chunk;
        length -= static_cast<DWORD>(chunk);
    }
    return true;
}

}  // namespace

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
    if (dwLen != 0 && !Crypt::RandomBytes(pbBuffer, dwLen)) {
        ERR_clear_error();
        return FailWith<BOOL>(NTE_FAIL, FALSE);
    }
    return TRUE;
}

}  // namespace Velkaro
