#include "base/address_credentials.h"

#include "support/test_support.h"

using namespace Velkaro;

namespace {

// The address forms of RFC 3986 and the shorter ones the proxy environment
// and the policy hold, each with what a trace may show and whether the
// user information carries a password. Every row is read narrow and wide.
struct AddressCase {
    const char* address;
    const char* shown;
    bool password;
};
const AddressCase kAddresses[] = {
    {"http://alice:s3cret@ocsp.example/", "http://ocsp.example/", true},
    {"http://alice@ocsp.example/", "http://ocsp.example/", false},
    {"https://alice:@ocsp.example:8443", "https://ocsp.example:8443", true},
    {"http://:s3cret@ocsp.example/", "http://ocsp.example/", true},
    {"http://@ocsp.example/", "http://ocsp.example/", false},
    // Percent-encoded ':' and '@': decoded, "alice%3As3cret" is the user
    // "alice:s3cret", and Basic sends the secret after the first colon.
    {"http://alice%3As3cret@ocsp.example/", "http://ocsp.example/", true},
    {"http://alice%3as3cret@ocsp.example/", "http://ocsp.example/", true},
    {"http://alice%253As3cret@ocsp.example/", "http://ocsp.example/", false},
    {"http://alice%40corp:s3cret@ocsp.example/", "http://ocsp.example/", true},
    {"http://alice%40corp@ocsp.example/", "http://ocsp.example/", false},
    {"http://alice%3A@ocsp.example/", "http://ocsp.example/", true},
    {"http://alice%3@ocsp.example/", "http://ocsp.example/", false},
    // An unencoded '@' in the user information: up to the last one goes.
    {"http://a@b:c@ocsp.example/x@y", "http://ocsp.example/x@y", true},
    // IPv6 literals: their colons are no password's.
    {"http://[::1]:8080/", "http://[::1]:8080/", false},
    {"http://alice:s3cret@[fe80::1%25eth0]:80/", "http://[fe80::1%25eth0]:80/", true},
    {"http://alice@[::1]/", "http://[::1]/", false},
    // No scheme: the text starts with its authority.
    {"alice:s3cret@ocsp.example/", "ocsp.example/", true},
    {"alice@proxy:8080", "proxy:8080", false},
    {"proxy:8080", "proxy:8080", false},
    {"//alice:s3cret@ocsp.example/", "//ocsp.example/", true},
    // Fewer or more slashes after the scheme, as curl accepts them.
    {"http:/alice:s3cret@ocsp.example/", "http:/ocsp.example/", true},
    {"http:///alice:s3cret@ocsp.example/", "http:///ocsp.example/", true},
    {"HTTP://alice:s3cret@ocsp.example/", "HTTP://ocsp.example/", true},
    // '@' in the path, query or fragment is no user information.
    {"http://ocsp.example/a@b", "http://ocsp.example/a@b", false},
    {"http://ocsp.example?x=a:b@c", "http://ocsp.example?x=a:b@c", false},
    {"http://ocsp.example#a:b@c", "http://ocsp.example#a:b@c", false},
    {"http://ocsp.example/r?u=http://alice:s3cret@other/", "http://ocsp.example/r?u=http://alice:s3cret@other/",
     false},
    {"socks5h://bob:pw@proxy:1080", "socks5h://proxy:1080", true},
    {"http://u;auth=NTLM:pw@ocsp.example/", "http://ocsp.example/", true},
    {"", "", false},
    {"@", "", false},
    {"x:@/y@host/", "/host/", true},
    {"not an address", "not an address", false},
};

TEST(AddressCredentials, FormsOfAddressesAreReadAlike)
{
    for (const AddressCase& c : kAddresses) {
        SCOPED_TRACE(c.address);
        const std::string address = c.address;
        const std::wstring wide(address.begin(), address.end());
        const std::string shown = c.shown;
        EXPECT_EQ(WithoutUserInfo(address), shown);
        EXPECT_EQ(WithoutUserInfo(wide), std::wstring(shown.begin(), shown.end()));
        EXPECT_EQ(HasUserInfo(address), shown != address);
        EXPECT_EQ(HasUserInfo(wide), shown != address);
        EXPECT_EQ(UserInfoHasPassword(address), c.password);
        EXPECT_EQ(UserInfoHasPassword(wide), c.password);
    }
}

TEST(AddressCredentials, SpanCoversTheUserInformationAndItsAt)
{
    // A NUL ends the address as the HTTP stack reads it.
    using namespace std::string_literals;
    EXPECT_EQ(WithoutUserInfo("http://h\0u:p@x/"s), "http://h\0u:p@x/"s);
    EXPECT_EQ(WithoutUserInfo("http://u:p@h\0@x/"s), "http://h\0@x/"s);
    const UserInfoSpan span = FindUserInfo(std::string_view("https://alice:pw@host/"));
    EXPECT_EQ(span.begin, 8u);
    EXPECT_EQ(span.end, 17u);
    EXPECT_TRUE(FindUserInfo(std::string_view("https://host/")).empty());
    // Wide characters beyond ASCII are neither scheme nor separators.
    EXPECT_EQ(WithoutUserInfo(std::wstring_view(L"http://\u00E9:pw@h\u00F4te/")), L"http://h\u00F4te/");
}

}  // namespace
