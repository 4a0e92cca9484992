#include "platform/crypt/pkcs11.h"

#include <quorvex/base/error.h>

#include <cctype>

namespace Velkaro::Crypt {

bool IsPkcs11Uri(std::string_view location) noexcept
{
    constexpr std::string_view kScheme = "pkcs11:";
    if (location.size() < kScheme.size())
        return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(location[i])) != kScheme[i])
            return false;
    return true;
}

CKey LoadPkcs11Key(std::string_view, const char*)
{
    // Token keys come with the PKCS #11 support.
    ThrowHResult(E_NOTIMPL);
}

}  // namespace Velkaro::Crypt
