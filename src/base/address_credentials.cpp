#include "base/address_credentials.h"
#include "base/hex.h"

namespace Velkaro {

namespace {

template <class Char>
bool IsAlpha(Char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <class Char>
bool IsSchemeChar(Char c) noexcept
{
    return IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority begins: after "scheme:" and the slashes that follow
// it, else at the start. A colon not followed by a slash ("alice:pw@host",
// "host:8080") is no scheme's: the text starts with its authority.
template <class Char>
std::size_t AuthorityStart(std::basic_string_view<Char> address) noexcept
{
    std::size_t i = 0;
    if (!address.empty() && IsAlpha(address[0])) {
        i = 1;
        while (i < address.size() && IsSchemeChar(address[i]))
            ++i;
        if (i + 1 < address.size() && address[i] == ':' && address[i + 1] == '/')
            ++i;
        else
            i = 0;
    }
    while (i < address.size() && address[i] == '/')
        ++i;
    return i;
}

template <class Char>
UserInfoSpan Find(std::basic_string_view<Char> address) noexcept
{
    const std::size_t start = AuthorityStart(address);
    std::size_t at = std::basic_string_view<Char>::npos;
    for (std::size_t i = start; i < address.size(); ++i) {
        const Char c = address[i];
        // A NUL ends the text for every C interface it is handed to.
        if (c == '/' || c == '?' || c == '#' || c == '\0')
            break;
        if (c == '@')
            at = i;
    }
    if (at == std::basic_string_view<Char>::npos)
        return {};
    return {start, at + 1};
}

// Taken out until none is left: what follows an odd text's user
// information may read as an authority of its own ("x:@/y@host" leaves
// "/y@host").
template <class Char>
std::basic_string<Char> Without(std::basic_string_view<Char> address)
{
    std::basic_string<Char> out(address);
    for (UserInfoSpan span = Find(address); !span.empty(); span = Find(std::basic_string_view<Char>(out)))
        out.erase(span.begin, span.end - span.begin);
    return out;
}

template <class Char>
bool HasPassword(std::basic_string_view<Char> address) noexcept
{
    const UserInfoSpan span = Find(address);
    for (std::size_t i = span.begin; i + 1 < span.end; ++i) {
        if (address[i] == ':')
            return true;
        // "%3A" decodes to the colon; nothing decodes twice.
        if (address[i] == '%' && i + 3 < span.end && HexDigitValue(address[i + 1]) == 3 &&
            HexDigitValue(address[i + 2]) == 10)
            return true;
    }
    return false;
}

}  // namespace

UserInfoSpan FindUserInfo(std::string_view address) noexcept { return Find(address); }
UserInfoSpan FindUserInfo(std::wstring_view address) noexcept { return Find(address); }
std::string WithoutUserInfo(std::string_view address) { return Without(address); }
std::wstring WithoutUserInfo(std::wstring_view address) { return Without(address); }
bool UserInfoHasPassword(std::string_view address) noexcept { return HasPassword(address); }
bool UserInfoHasPassword(std::wstring_view address) noexcept { return HasPassword(address); }

}  // namespace Velkaro
