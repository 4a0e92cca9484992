// CBlob: an owned byte buffer, the currency of the message library.
#pragma once

#include <quorvex/base/wintypes.h>

#include <list>
#include <span>
#include <string>
#include <vector>

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro {

// Owned narrow and wide strings returned by the message library.
using CStringProxy = std::string;
using CWStringProxy = std::wstring;

// The list template behind every list of the message library.
template <class T>
using CDllList = std::list<T>;

class CBlob {
public:
    CBlob() = default;
    explicit CBlob(DWORD size) : m_data(size) {}
    CBlob(const BYTE* p, DWORD n) : m_data(p, p + n) {}
    explicit CBlob(std::span<const BYTE> bytes) : m_data(bytes.begin(), bytes.end()) {}
    explicit CBlob(std::vector<BYTE>&& bytes) noexcept : m_data(std::move(bytes)) {}

    BYTE* pbData() noexcept { return m_data.data(); }
    const BYTE* pbData() const noexcept { return m_data.data(); }
    DWORD cbData() const noexcept { return static_cast<DWORD>(m_data.size()); }
    bool empty() const noexcept { return m_data.empty(); }

    void assign(const BYTE* p, DWORD n) { m_data.assign(p, p + n); }
    void assign(std::span<const BYTE> bytes) { m_data.assign(bytes.begin(), bytes.end()); }
    void clear() noexcept { m_data.clear(); }
    void resize_to(DWORD n) { m_data.resize(n); }

    CBlob& operator+=(const CBlob& other)
    {
        m_data.insert(m_data.end(), other.m_data.begin(), other.m_data.end());
        return *this;
    }
    CBlob& operator+=(std::span<const BYTE> bytes)
    {
        m_data.insert(m_data.end(), bytes.begin(), bytes.end());
        return *this;
    }

    friend bool operator==(const CBlob& a, const CBlob& b) noexcept { return a.m_data == b.m_data; }
    friend bool operator!=(const CBlob& a, const CBlob& b) noexcept { return !(a == b); }

    // Hexadecimal text of the bytes.
    // flag 0: upper-case digits, no separators ("0A1BFF"): the form that
    //         thumbprint lists are compared against.
    // flag 1: display form, upper-case byte pairs separated by blanks
    //         ("0A 1B FF").
    CStringProxy writeToHexString(int flag) const;

    // Writes the bytes to the file `path` (created or truncated). Throws the
    // Win32 error of the failure as HRESULT.
    void writeToFile(const char* path) const;

    std::span<const BYTE> span() const noexcept { return {m_data.data(), m_data.size()}; }
    operator std::span<const BYTE>() const noexcept { return span(); }
    const std::vector<BYTE>& bytes() const noexcept { return m_data; }

private:
    std::vector<BYTE> m_data;
};

using CBlobList = CDllList<CBlob>;

}  // namespace Velkaro
#pragma GCC visibility pop
