// The error object and the support operations that raise it.
//
// Every failure travels as a thrown CAtlException carrying one HRESULT and
// nothing else. Verification operations return their verdict as an HRESULT
// instead and throw only when they cannot work.
#pragma once

#include <quorvex/base/wintypes.h>

#include <exception>
#include <string>

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro {

class CAtlException : public std::exception {
public:
    explicit CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }
    // The fixed text "quorvex error"; the code is what callers read.
    const char* what() const noexcept override;

    HRESULT m_hr;
};

[[noreturn]] void ThrowHResult(HRESULT hr);

// 0 or below is returned unchanged; a positive Win32 code becomes
// 0x8007xxxx.
constexpr HRESULT HResultFromWin32(long code) noexcept
{
    return code <= 0 ? static_cast<HRESULT>(code)
                     : static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu));
}

HRESULT HResultFromLastError() noexcept;
[[noreturn]] void ThrowWin32Error(long code);
[[noreturn]] void ThrowLastWin32Error();
// Does nothing for 0, else throws HResultFromWin32(status).
void ThrowIfStatus(long status);

// The calling thread's last platform error (per thread, like the Win32
// last-error value). Platform calls of this library set it on failure.
DWORD GetLastError() noexcept;
void SetLastError(DWORD code) noexcept;

// The HRESULT of the exception being handled: the carried code for a
// CAtlException, E_OUTOFMEMORY for std::bad_alloc, E_FAIL for anything else.
// Call only inside a catch block.
HRESULT HResultFromCurrentException() noexcept;

}  // namespace Velkaro
#pragma GCC visibility pop
