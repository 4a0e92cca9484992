#include <quorvex/base/error.h>

#include <cstdint>
#include <new>

namespace Velkaro {

namespace {
thread_local DWORD t_lastError = 0;
}

const char* CAtlException::what() const noexcept { return "quorvex error"; }

void ThrowHResult(HRESULT hr) { throw CAtlException(hr); }

// The last error may hold an HRESULT (CRYPT_E_NOT_FOUND and the like, as
// the certificate services set it); read as 32 bits it is negative and
// passes through unchanged.
HRESULT HResultFromLastError() noexcept { return HResultFromWin32(static_cast<HRESULT>(t_lastError)); }

void ThrowWin32Error(long code) { ThrowHResult(HResultFromWin32(code)); }

void ThrowLastWin32Error() { ThrowHResult(HResultFromLastError()); }

void ThrowIfStatus(long status)
{
    if (status != 0)
        ThrowWin32Error(status);
}

DWORD GetLastError() noexcept { return t_lastError; }

void SetLastError(DWORD code) noexcept { t_lastError = code; }

HRESULT HResultFromCurrentException() noexcept
{
    try {
        throw;
    } catch (const CAtlException& e) {
        return e.m_hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace Velkaro
