// Policy values the library refuses, and the explanation of each that the
// tool's error line must carry, for every subcommand that makes requests.
#pragma once

#include <regex>
#include <string>

namespace tooltest {

struct RefusedPolicy {
    const char* policy;  // the user hive's line
    const char* code;    // the error's code
    const char* said;    // a pattern of the explanation
};

inline constexpr RefusedPolicy kRefusedPolicies[] = {
    {"\"CertIDHashAlg\"=\"1.2.3.4\"\n", "0x80090008",
     "the policy's \"CertIDHashAlg\" \\(user\\) is \"1\\.2\\.3\\.4\": not a hash algorithm this library knows"},
    {"\"NonceLength\"=dword:00000100\n", "0x80090004",
     "the policy's \"NonceLength\" \\(user\\) is 256: not a nonce length from 1 to 128"},
};

// The one error line of a refused value: "quorvex: CODE: TEXT (EXPLANATION)".
inline std::regex RefusedPolicyLine(const RefusedPolicy& c)
{
    return std::regex(std::string("quorvex: ") + c.code + ": [^\n]+ \\(" + c.said + "[^\n]*\\)\n");
}

}  // namespace tooltest
