// quorvex policy [--json] [--trace]
//
// Shows the policy in force for this user: every client value in table
// order, then the response-side values, each with the hive it came from and,
// where a bare number or an empty text would not say it, what it means.
// Addresses are shown without any user name and password they carry.
#include "ToolSupport.h"
#include "cli.h"

#include <quorvex/base/error.h>
#include <quorvex/platform/crypt.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using tool::PolicyValue;

// Joins pieces (GCC 12 warns falsely about chains of string operator+).
std::string Cat(std::initializer_list<std::string_view> pieces)
{
    // The pieces are only views. Temporaries such as the result of QuoteJson live until the end of
    // the calling expression, which is long enough because the text is copied into out here.
    std::string out;
    for (auto p : pieces)
        out.append(p);
    return out;
}

std::string AuthTypeName(std::uint32_t type)
{
    // The default text has to begin with "not a ", since Refused recognises a bad value by that
    // prefix. Type 3, for instance, falls through to it and is then listed by RefusedPolicyValues.
    switch (type) {
    case 0: return "anonymous";
    case 1: return "basic";
    case 2: return "ntlm";
    case 8: return "digest";
    case 16: return "negotiate";
    default: return "not a known authentication type";
    }
}

// What a value means where the value alone does not say it; empty when it
// does.
std::string Meaning(const PolicyValue& v)
{
    // Values are told apart by name, and a name without a rule ends at the empty result. The
    // wording matters beyond display: a text that begins with "not a " marks the value as one that
    // makes requests fail.
    const std::string& n = v.name;
    if (n == "CertIDHashAlg") {
        if (v.text.empty())
            return "SHA-1, but GOST R 34.11-94 for a GOST R 34.10-2001 certificate and MD2, MD4 or MD5 for one"
                   " signed with that hash and RSA";
        // The OID may be followed by a description ("... SHA-256").
        const std::string oid = v.text.substr(0, v.text.find(' '));
        // The text is cut at its first space, so "2.16.840.1.101.3.4.2.1 SHA-256" is looked up as
        // "2.16.840.1.101.3.4.2.1"; without a space find gives npos and the whole text is used.
        // The search is limited to the hash group, so the OID of another kind of algorithm is not
        // found. The entry returned belongs to the library and must not be freed.
        const PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid.c_str(), CRYPT_HASH_ALG_OID_GROUP_ID);
        return info == nullptr ? "not a hash algorithm this library knows: requests from certificates fail"
                               : tool::ToUtf8(info->pwszName);
    }
    if (n == "CertsToInclude") {
        // 0xFFFFFFFF is the unset state and differs from 0, which asks for no certificates.
        // Numbers without a case of their own, such as 1 or 4, mean the signer's certificate.
        switch (v.number) {
        case 0xFFFFFFFF: return "not set: a request signed by policy carries no certificates";
        case 0: return "no certificates";
        case 2: return "the signer's certificate and its chain";
        case 3: return "the signer's certificate and its chain without the root";
        default: return "the signer's certificate";
        }
    }
    // Both ends are allowed: 1 and 128 get no remark, 0 and 129 do. A length in range matches none
    // of the later rules and ends with an empty meaning.
    if (n == "NonceLength" && (v.number < 1 || v.number > 128))
        return "not a nonce length from 1 to 128: requests with a nonce fail";
    if (n == "ResponseAccuracy")
        return v.number == 0 ? "not checked" : "";
    // Matching on the ending covers every authentication type default with one rule, whatever the
    // name begins with.
    if (n.ends_with("TypeDefault"))
        return AuthTypeName(v.number);
    // Other texts that are empty get no remark and are shown simply as a pair of quotes.
    if (v.kind == PolicyValue::Kind::String && v.text.empty() && (n == "DefaultOCSPURL" || n == "DefaultProxy"))
        return "none";
    return {};
}

// "CertsToInclude" is not set at -1, as the trace shows it; other numbers
// are shown as they are.
std::string NumberValue(const PolicyValue& v)
{
    // The unsigned 4294967295 is written as -1, in text and JSON alike, because both go through
    // here.
    if (v.name == "CertsToInclude" && v.number == 0xFFFFFFFF)
        return "-1";
    return std::to_string(v.number);
}

// The meanings of values that make requests fail.
bool Refused(const std::string& meaning)
{
    // The trailing space and the "a" count: "not set: ..." and "not checked" describe valid states
    // and do not match.
    return meaning.starts_with("not a ");
}

std::string TextValue(const PolicyValue& v)
{
    // A list leaves the switch and is put together below; the other kinds return at once.
    switch (v.kind) {
    case PolicyValue::Kind::String: return QuoteText(v.text);
    case PolicyValue::Kind::Number: return NumberValue(v);
    case PolicyValue::Kind::Boolean: return v.flag ? "true" : "false";
    case PolicyValue::Kind::List: break;
    }
    // Entries are shown even when the list is not in force. Two entries in force read: in force:
    // "a" "b".
    std::string shown = v.flag ? "in force:" : "not in force";
    for (const auto& entry : v.entries)
        shown.append(" ").append(QuoteText(entry));
    if (v.flag && v.entries.empty())
        shown += " (empty: nothing is allowed)";
    return shown;
}

std::string JsonValue(const PolicyValue& v)
{
    switch (v.kind) {
    case PolicyValue::Kind::String: return QuoteJson(v.text);
    case PolicyValue::Kind::Number: return NumberValue(v);
    case PolicyValue::Kind::Boolean: return v.flag ? "true" : "false";
    case PolicyValue::Kind::List: break;
    }
    // A list becomes an object, so a reader can tell one that is not in force from one that is in
    // force but empty. The comma goes before each entry except the first.
    std::string json = Cat({"{\"inForce\":", v.flag ? "true" : "false", ",\"entries\":["});
    for (std::size_t i = 0; i < v.entries.size(); ++i)
        json.append(i ? "," : "").append(QuoteJson(v.entries[i]));
    return json + "]}";
}

void PrintRows(const char* title, const std::vector<PolicyValue>& rows)
{
    std::printf("%s\n", title);
    for (const auto& r : rows) {
        const std::string meaning = Meaning(r);
        // The widths are minimums, so a longer name shifts its row but is not cut. The temporary
        // strings behind the c_str() calls live until printf returns.
        std::printf("  %-26s %-8s %s%s\n", r.name.c_str(), r.source.c_str(), TextValue(r).c_str(),
                    meaning.empty() ? "" : Cat({" (", meaning, ")"}).c_str());
    }
}

std::string JsonRows(const std::vector<PolicyValue>& rows)
{
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string meaning = Meaning(rows[i]);
        out.append(Cat({i ? "," : "", "{\"name\":", QuoteJson(rows[i].name), ",\"source\":", QuoteJson(rows[i].source),
                        ",\"value\":", JsonValue(rows[i])}));
        // The member is left out when there is nothing to explain, so readers of the JSON must not
        // count on it.
        if (!meaning.empty())
            out.append(Cat({",\"meaning\":", QuoteJson(meaning)}));
        out.append("}");
    }
    return out + "]";
}

std::string HiveText(const tool::HiveInfo& h)
{
    // The status is tested first, so a hive with an error shows its code and reason and never just
    // "present" or "absent".
    if (h.status != ERROR_SUCCESS)
        return Cat({FormatResultCode(HResultFromWin32(h.status)), ": ", EscapeControls(h.error)});
    return h.present ? "present" : "absent";
}

int Run(std::span<char* const> words)
{
    const Args args(words, {{"--json"}});
    args.ExpectPositional(0, 0, "no arguments");
    // Here the loading of the values is what a trace is for.
    if (args.Has("--trace"))
        tool::EnableTraceForRun(4);
    const bool json = args.Has("--json");

    // Everything is loaded before the first byte is printed, so a failure while loading leaves no
    // half-written listing on standard output.
    const std::vector<tool::HiveInfo> hives = tool::HiveStates();
    const tool::PolicyListing listing = tool::LoadPolicyListing();
    if (json) {
        // The object is assembled in full and written with one call, with each hive's kind as its
        // key.
        std::string out = "{\"hives\":{";
        for (std::size_t i = 0; i < hives.size(); ++i) {
            const auto& h = hives[i];
            out.append(Cat({i ? "," : "", QuoteJson(h.kind), ":{\"path\":", QuoteJson(h.path), ",\"state\":",
                            QuoteJson(h.present ? "present" : "absent"), "}"}));
        }
        out.append(Cat({"},\"client\":", JsonRows(listing.client), ",\"response\":", JsonRows(listing.response), "}\n"}));
        std::fputs(out.c_str(), stdout);
    } else {
        for (const auto& h : hives)
            std::printf("%s hive: %s (%s)\n", h.kind.c_str(), h.path.empty() ? "(none)" : EscapeControls(h.path).c_str(),
                        HiveText(h).c_str());
        std::printf("\n");
        PrintRows("Client policy (Software\\Policies\\Velkaro\\OCSP):", listing.client);
        std::printf("\n");
        PrintRows("Response policy:", listing.response);
    }
    return kExitOk;
}

}  // namespace

std::string RefusedPolicyValues()
{
    // An entry reads like: the policy's "NonceLength" (machine) is 0: not a nonce length from 1 to
    // 128: requests with a nonce fail. Entries are joined with "; ", and the result is empty when
    // no client value is refused. Response values are not looked at.
    std::string said;
    try {
        for (const PolicyValue& v : tool::LoadPolicyListing().client) {
            const std::string meaning = Meaning(v);
            if (Refused(meaning))
                said += Cat({said.empty() ? "" : "; ", "the policy's \"", v.name, "\" (", v.source, ") is ",
                             TextValue(v), ": ", meaning});
        }
    } catch (...) {
        // A policy that cannot be read is reported as such, not here.
    }
    return said;
}

// As with the other commands, extern gives the constant external linkage so that the command table
// can refer to it.
extern const Command kPolicyCommand = {
    "policy",
    "the effective client and response policy values and their sources",
    "usage: quorvex policy [--json] [--trace]\n"
    "\n"
    "Prints every group-policy value this user's requests and responses load\n"
    "from \"Software\\Policies\\Velkaro\\OCSP\", in table order, each with its\n"
    "source: machine (the machine hive), user (the user hive) or default, and\n"
    "what the value means where the value alone does not say it. Texts are\n"
    "shown in double quotes, with quotes, backslashes and control characters\n"
    "escaped. Addresses are shown without the user name and password they may\n"
    "carry.\n"
    "\n"
    "  --json   one JSON object on standard output instead of text\n"
    "  --trace  the policy-loading trace lines to standard error\n"
    "\n"
    "Exit status: 0 when the policy was read, 3 when a hive or a value cannot\n"
    "be read (the error and, for a malformed hive file, its line go to standard\n"
    "error), 64 for wrong usage.\n",
    &Run,
};

}  // namespace quorvex::cli
