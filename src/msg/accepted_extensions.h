// The rule for critical extensions a receiver of a request or a response
// names as understood.
#pragma once

#include <quorvex/base/wintypes.h>
#include <quorvex/msg/asn1.h>

#include <string_view>

namespace Velkaro::PKI::OCSP {

// Whether `oid` is a whole entry of the ";"-separated `list`: "1.2.3" does
// not accept "1.2.3.4", nor "1.2.3.4" "1.2.3".
inline bool IsListedOid(std::string_view list, std::string_view oid) noexcept
{
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string_view::npos)
            end = list.size();
        if (list.substr(start, end - start) == oid)
            return true;
        start = end + 1;
    }
    return false;
}

// CERT_E_CRITICAL for the first critical extension of `extensions` that
// `accepted` does not name (null names none, "*" all); S_OK otherwise.
inline HRESULT CheckCriticalExtensions(const ASN1::CExtensions* extensions, const char* accepted)
{
    if (accepted && std::string_view(accepted) == "*")
        return S_OK;
    if (!extensions)
        return S_OK;
    for (const ASN1::CExtension& extension : *extensions) {
        if (!extension.get_critical())
            continue;
        if (!accepted || !IsListedOid(accepted, extension.get_extnID()))
            return CERT_E_CRITICAL;
    }
    return S_OK;
}

}  // namespace Velkaro::PKI::OCSP
