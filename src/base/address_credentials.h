// The user information of an address ("scheme://user:password@host/..."):
// where it is, the address without it, and whether it carries a password.
//
// This is what keeps passwords out of traces, listings and arguments, so
// every part of the library and the tool reads addresses with these and
// nothing else. The authority begins after "scheme:" and its slashes
// (curl takes one to three), or at the start of a text without a scheme
// ("user:pw@proxy:8080", the short form of the proxy environment); it ends
// at the first '/', '?', '#' or NUL. Its user information runs to the last '@'
// in it: an '@' the user information should have percent-encoded then
// goes with it, which is what every HTTP stack that accepts such a text
// takes as the user part, or less.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Velkaro {

// The user information of an address with its '@': [begin, end). Empty
// (begin == end) when the authority has none; "http://@host/" has one of
// a single '@'.
struct UserInfoSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const noexcept { return begin == end; }
};

UserInfoSpan FindUserInfo(std::string_view address) noexcept;
UserInfoSpan FindUserInfo(std::wstring_view address) noexcept;

inline bool HasUserInfo(std::string_view address) noexcept { return !FindUserInfo(address).empty(); }
inline bool HasUserInfo(std::wstring_view address) noexcept { return !FindUserInfo(address).empty(); }

// `address` without its user information; anything else unchanged.
std::string WithoutUserInfo(std::string_view address);
std::wstring WithoutUserInfo(std::wstring_view address);

// Whether the user information, percent-decoded, has a ':': a password
// follows it ("alice%3As3cret@" is read by the HTTP stack as the user
// "alice:s3cret", which Basic sends as "alice:s3cret:").
bool UserInfoHasPassword(std::string_view address) noexcept;
bool UserInfoHasPassword(std::wstring_view address) noexcept;

}  // namespace Velkaro
