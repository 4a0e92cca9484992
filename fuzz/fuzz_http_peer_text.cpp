// What a peer or an address brings into the HTTP client: challenge header
// values and URLs. Splitting never reads out of bounds and either gives the
// parts or throws the one error of a bad URL; the address without its
// credentials, read again, has none and names the same host.
#include "platform/http/client.h"

#include <quorvex/base/error.h>

#include "base/address_credentials.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Velkaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> values;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        values.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    unsigned offered = 0, first = 0;
    Http::ParseChallenges(values, offered, first);
    if ((first != 0) != (offered != 0) || (first & ~offered) != 0)
        std::abort();

    // The user information ends with its '@', and the address without it
    // has none left.
    const UserInfoSpan span = FindUserInfo(text);
    if (span.end < span.begin || span.end > text.size() || (!span.empty() && text[span.end - 1] != '@'))
        std::abort();
    const std::string clean = WithoutUserInfo(text);
    if (HasUserInfo(clean) || clean.size() > text.size() - (span.end - span.begin) ||
        (UserInfoHasPassword(text) && span.empty()))
        std::abort();

    try {
        const Http::UrlParts parts = Http::CrackUrl(text);
        if (parts.host.empty() || (parts.scheme != "http" && parts.scheme != "https"))
            std::abort();
        // Read again, the address without credentials has none.
        const Http::UrlParts read = Http::CrackUrl(clean);
        if (!read.userName.empty() || !read.password.empty() || read.host != parts.host)
            std::abort();
    } catch (const CAtlException& e) {
        if (e.m_hr != HResultFromWin32(Http::ERROR_WINHTTP_INVALID_URL) &&
            e.m_hr != HResultFromWin32(Http::ERROR_WINHTTP_UNRECOGNIZED_SCHEME))
            std::abort();
    }
    return 0;
}
