// What an administrator's tool needs beside requests and responses: the
// policy values in force with the hive each came from, the state of the
// hives, the issuer test, tracing for one run, and the library's readings of
// addresses and of UTF-8 (so a tool shows and refuses what the library would
// send). Only standard and public types appear here.
#pragma once

#include <quorvex/platform/crypt.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro::Administration {

// One policy value as loaded for this user. Texts are UTF-8; addresses come
// without the user name and password they may carry.
struct PolicyValue {
    enum class Kind { String, Number, Boolean, List };
    std::string name;
    std::string source;  // "machine", "user" or "default"
    Kind kind = Kind::String;
    std::string text;                  // String
    std::uint32_t number = 0;          // Number
    bool flag = false;                 // Boolean; List: in force
    std::vector<std::string> entries;  // List
};

struct PolicyListing {
    std::vector<PolicyValue> client;    // table order
    std::vector<PolicyValue> response;  // the values a response loads
};

// Loads both sets as requests and responses load them; throws the loaders'
// error (CAtlException).
PolicyListing LoadPolicyListing();

struct HiveInfo {
    std::string kind;  // "machine" or "user"
    std::string path;  // empty when there is no location (no home folder)
    bool present = false;
    long status = 0;    // Win32 error; 0 when usable (or absent)
    std::string error;  // "PATH: line 7: ..." when not usable
};
std::vector<HiveInfo> HiveStates();

// One line per hive that cannot be used: "machine hive PATH: line 7: ...".
std::vector<std::string> HiveProblems();

// True when `issuer` issued `cert`: its subject is the certificate's issuer
// name and its public key verifies the certificate's signature.
bool IsIssuerOf(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer);

// Trace lines of `level` and below to standard error for this run, each
// with its category's name after the program's, so that a trace line never
// reads as one of a tool's errors ("quorvex: 0x...").
void EnableTraceForRun(unsigned level);

// An address without its user information ("user:password@"), and whether
// that information, percent-decoded, carries a password.
std::wstring WithoutUserInfo(std::wstring_view address);
bool AddressCarriesPassword(std::string_view address);

// UTF-8 conversions (invalid input becomes U+FFFD).
std::string ToUtf8(std::wstring_view text);
std::string ToUtf8(std::u16string_view text);
std::wstring ToWide(std::string_view utf8);

}  // namespace Velkaro::Administration
#pragma GCC visibility pop
