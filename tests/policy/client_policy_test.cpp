// The client policy set: its table, loading with precedence, failures, and
// the two rule checks.
#include "policy/ClientPolicy.h"
#include <quorvex/ResultCodes.h>

#include "base/utf.h"

#include "policy_hives.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace Velkaro;
using namespace Velkaro::PKI;
using Velkaro::PKI::OCSP::Client::CClientPolicy;
using policytest::MachineHive;
using policytest::PolicyKeys;
using policytest::UserHive;

namespace {

// Tests the client policy from three sides: the rows it reports, what it loads from hives given as
// .reg text, and the answers of its two rule checks. The expected table and the records that Rows
// collects from a live policy share one order, so tests compare them index by index.
// NonDefaultLines and ExpectedNonDefault form a pair: the first writes hive text for a row, the
// second gives the text Rows must report after loading it, so a change to one needs the same
// change in the other. The two rule tests go without hives: they set fields on a fresh policy for
// each case and compare result codes.
enum class Kind { String, Long, Bool, List };

struct Row {
    const char* name;
    Kind kind;
    // Stays 0 for String and List rows, where the table test does not compare it.
    DWORD def;  // numbers and flags
    // The name of the dword value that puts a list in force. List rows must give it, because
    // NonDefaultLines appends it without a null check; it stays null for the other kinds.
    const char* setted = nullptr;
};

// The published table, row by row: names, kinds and defaults are what
// administrators write and rely on.
const Row kTable[] = {
    {"CertIDHashAlg", Kind::String, 0},
    {"CertsToInclude", Kind::Long, 0xFFFFFFFF},
    {"ThisUpdateAccuracyUnits", Kind::Long, 7},
    {"ThisUpdateAccuracy", Kind::String, 0},
    {"ResponseAccuracy", Kind::Long, 180000},
    {"NonceLength", Kind::Long, 8},
    {"AuthTypeDefault", Kind::Long, 0},
    {"AuthSSLTypeDefault", Kind::Long, 0},
    {"ProxyAuthTypeDefault", Kind::Long, 0},
    {"ProxyAuthSSLTypeDefault", Kind::Long, 0},
    {"DisableUnsignedRequests", Kind::Bool, 0},
    {"DisableSignedRequests", Kind::Bool, 0},
    {"DisableNonce", Kind::Bool, 0},
    {"RequireNonce", Kind::Bool, 0},
    {"UseNonceByDefault", Kind::Bool, 1},
    {"DisableAcceptResp", Kind::Bool, 0},
    {"RequireAcceptResp", Kind::Bool, 0},
    {"UseAcceptRespByDefault", Kind::Bool, 0},
    {"AuthSSLDenyAnonym", Kind::Bool, 0},
    {"AuthSSLDenyBasic", Kind::Bool, 0},
    {"AuthSSLDenyDigest", Kind::Bool, 0},
    {"AuthSSLDenyNTLM", Kind::Bool, 0},
    {"AuthSSLDenyNegotiate", Kind::Bool, 0},
    {"AuthDenyAnonym", Kind::Bool, 0},
    {"AuthDenyBasic", Kind::Bool, 0},
    {"AuthDenyDigest", Kind::Bool, 0},
    {"AuthDenyNTLM", Kind::Bool, 0},
    {"AuthDenyNegotiate", Kind::Bool, 0},
    {"ProxyAuthSSLDenyAnonym", Kind::Bool, 0},
    {"ProxyAuthSSLDenyBasic", Kind::Bool, 0},
    {"ProxyAuthSSLDenyDigest", Kind::Bool, 0},
    {"ProxyAuthSSLDenyNTLM", Kind::Bool, 0},
    {"ProxyAuthSSLDenyNegotiate", Kind::Bool, 0},
    {"ProxyAuthDenyAnonym", Kind::Bool, 0},
    {"ProxyAuthDenyBasic", Kind::Bool, 0},
    {"ProxyAuthDenyDigest", Kind::Bool, 0},
    {"ProxyAuthDenyNTLM", Kind::Bool, 0},
    {"ProxyAuthDenyNegotiate", Kind::Bool, 0},
    {"DefaultOCSPURL", Kind::String, 0},
    {"DefaultProxy", Kind::String, 0},
    {"AllowedOCSPs", Kind::List, 0, "AllowedOCSPsSetted"},
    {"DeniedOCSPs", Kind::List, 0, "DeniedOCSPsSetted"},
    {"AllowedProxies", Kind::List, 0, "AllowedProxiesSetted"},
};

// Cuts each wide character down to one char without any conversion, so it is right only for ASCII
// text such as the row names and the values these tests write. It stops at the first 0.
std::string Narrow(const wchar_t* w) { return std::string(w, w + std::wcslen(w)); }

// One row as the policy object holds it.
struct Seen {
    std::string name;
    Kind kind;
    // Empty for every kind but List.
    std::string setted;
    // The default that the visitor was handed, not the loaded value. String and List rows leave it
    // 0.
    DWORD def = 0;
    bool normalised = false;
    // The loaded value in a comparable form.
    std::string value;
    GPSource source = GPSource::Default;
};

// Has VisitRows call the visitor below and returns one record per call, in the order visited. That
// order is part of what the tests check, since they match records to the table by index alone.
std::vector<Seen> Rows(const CClientPolicy& policy)
{
    // VisitRows picks an overload by the type of the value it passes. The visitor holds a
    // reference to the vector, so even a copy of the visitor would append to the same records.
    struct V {
        std::vector<Seen>& out;
        // The GPText argument is ignored, so a string's default is seen only through the value of
        // a policy that loaded nothing.
        void operator()(const wchar_t* n, const CGPString& s, GPText) const
        {
            out.push_back({Narrow(n), Kind::String, "", 0, false, Narrow(s.value.c_str()), s.source});
        }
        // The value is written in decimal, the same form DefaultText and ExpectedNonDefault use:
        // 0xFFFFFFFF becomes 4294967295 on both sides.
        void operator()(const wchar_t* n, const CGPLong& l, DWORD d) const
        {
            out.push_back({Narrow(n), Kind::Long, "", d, false, std::to_string(l.value), l.source});
        }
        // The bool default widens to 0 or 1, which is how the table states it.
        void operator()(const wchar_t* n, const CGPBool& b, bool d) const
        {
            out.push_back({Narrow(n), Kind::Bool, "", d, false, b.value ? "1" : "0", b.source});
        }
        void operator()(const wchar_t* n, const wchar_t* setted, const CGPStrings& l, bool normalise, GPText) const
        {
            // The prefix keeps apart a list that is in force but empty ("on:") and one that is not
            // in force ("off:"). The two act differently: in the HTTP cases an empty allowed list
            // in force refuses the address, while one not in force refuses nothing.
            std::string v = l.setted ? "on:" : "off:";
            for (const auto& e : l.strings)
                v += std::string(e.begin(), e.end()) + ";";
            // Each entry ends in a semicolon, so a list in force with the single entry m reads
            // "on:m;".
            out.push_back({Narrow(n), Kind::List, Narrow(setted), 0, normalise, v, l.source});
        }
    };
    std::vector<Seen> out;
    policy.VisitRows(V{out});
    return out;
}

// The text Rows gives for a row that no hive sets. Numbers and flags share the last branch because
// a flag's default is 0 or 1 and Rows writes flags with the same digits.
std::string DefaultText(const Row& row)
{
    switch (row.kind) {
    case Kind::String:
        return "";
    case Kind::List:
        return "off:";
    default:
        return std::to_string(row.def);
    }
}

// Value lines that give `row` a value other than its default, marked with
// `tag` so that the source can be told from the value.
std::string NonDefaultLines(const Row& row, std::size_t index, const std::string& tag, const std::string& root,
                            std::string& sections)
{
    // Copied into a std::string because the lines below join it to literals with +, which does not
    // work on two char pointers.
    const std::string name = row.name;
    switch (row.kind) {
    // The text carries both tag and name: tag m with DefaultProxy gives
    // "DefaultProxy"="m-DefaultProxy", so a value that landed in the wrong row would show too.
    case Kind::String:
        return "\"" + name + "\"=\"" + tag + "-" + name + "\"\r\n";
    case Kind::Long:
    {
        // Room for eight hex digits and the terminator.
        char hex[9];
        // The index makes each number its own, and the 500 keeps the user's numbers away from the
        // machine's as long as the table has fewer than 500 rows. Row 4 gives 1004, written
        // 000003ec, for tag m and 1504, written 000005e0, for tag u. None of these numbers equals
        // a default in the table.
        std::snprintf(hex, sizeof hex, "%08zx", 1000 + index + (tag == "u" ? 500 : 0));
        return "\"" + name + "\"=dword:" + hex + "\r\n";
    }
    // A flag has only one value besides its default, so both tags write the same line and only the
    // reported source can tell the hives apart. UseNonceByDefault, whose default is 1, is written
    // as 0.
    case Kind::Bool:
        return "\"" + name + "\"=dword:" + (row.def ? "0" : "1") + "\r\n";
    case Kind::List:
        // List entries live in a subkey. In .reg text a value line belongs to the last key header
        // above it, so the subkey sections are gathered apart and the caller must place them after
        // all plain value lines; otherwise later rows would land in the subkey.
        sections += "[" + root + "\\Software\\Policies\\Velkaro\\OCSP\\" + name + "]\r\n\"1\"=\"" + tag + "\"\r\n";
        // Only the line that puts the list in force goes back with the plain values. Without it
        // the entries in the subkey would not count.
        return std::string("\"").append(row.setted).append("\"=dword:1\r\n");
    }
    return {};
}

// Gives what Rows must report after a load of the lines NonDefaultLines wrote for the same row,
// index and tag. The number comes back in decimal: row 5 with tag u is written as hex and expected
// as 1505.
std::string ExpectedNonDefault(const Row& row, std::size_t index, const std::string& tag)
{
    switch (row.kind) {
    case Kind::String:
        return tag + "-" + row.name;
    case Kind::Long:
        return std::to_string(1000 + index + (tag == "u" ? 500 : 0));
    case Kind::Bool:
        return row.def ? "0" : "1";
    // One entry, the tag itself, in a list that is in force.
    case Kind::List:
        return "on:" + tag + ";";
    }
    return {};
}

}  // namespace

// Checks a policy that was never loaded beside one loaded without any hive, so the defaults set at
// construction and those applied by a load have to agree with the table and with each other.
TEST(CClientPolicy, TableOrderNamesKindsAndDefaults)
{
    CClientPolicy fresh;
    PolicyKeys none(std::nullopt, std::nullopt);
    CClientPolicy loaded;
    loaded.Load(none.machine(), none.user());
    for (const auto* policy : {&fresh, &loaded}) {
        const auto rows = Rows(*policy);
        // An ASSERT, because the loop uses the row number as an index into the table and extra
        // rows would read past its end.
        ASSERT_EQ(rows.size(), std::size(kTable));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].name);
            EXPECT_EQ(rows[i].name, kTable[i].name) << "row " << i + 1;
            EXPECT_EQ(rows[i].kind, kTable[i].kind);
            if (kTable[i].kind == Kind::Long || kTable[i].kind == Kind::Bool) {
                EXPECT_EQ(rows[i].def, kTable[i].def);
            }
            // Only list rows have the name; comparing a std::string with a null pointer would be
            // undefined.
            if (kTable[i].setted) {
                EXPECT_EQ(rows[i].setted, kTable[i].setted);
            }
            EXPECT_FALSE(rows[i].normalised);  // address lists are compared as written
            EXPECT_EQ(rows[i].value, DefaultText(kTable[i]));
            EXPECT_EQ(rows[i].source, GPSource::Default);
        }
    }
    // Read from the members themselves, since the rows show only what the visitor is handed.
    EXPECT_TRUE(loaded.useNonceByDefault.value);
    EXPECT_FALSE(loaded.useAcceptRespByDefault.value);
}

// Every row is read from either hive, and the machine's value wins row by
// row where both have one.
TEST(CClientPolicy, EveryRowLoadsWithMachineOverUserPrecedence)
{
    // Value lines and subkey sections are collected in separate strings. The odd rows need
    // sections of their own: the full machine sections would also hold the entries of lists at
    // even rows.
    std::string machineAll, userAll, machineOdd, machineSections, userSections, oddSections;
    for (std::size_t i = 0; i < std::size(kTable); ++i) {
        machineAll += NonDefaultLines(kTable[i], i, "m", "HKEY_LOCAL_MACHINE", machineSections);
        userAll += NonDefaultLines(kTable[i], i, "u", "HKEY_CURRENT_USER", userSections);
        // Puts rows 1, 3, 5 and so on into the smaller machine hive. The choice of the expected
        // source below uses the same parity and must change with it.
        if (i % 2 == 1)
            machineOdd += NonDefaultLines(kTable[i], i, "m", "HKEY_LOCAL_MACHINE", oddSections);
    }
    struct Case {
        const char* what;
        std::optional<std::string> machine, user;
    };
    // The sections follow the value lines in each hive. In the last case every row has a user
    // value and each odd row a machine value as well, so both outcomes of the precedence rule
    // occur in a single load.
    const Case cases[] = {
        {"machine only", MachineHive(machineAll + machineSections), std::nullopt},
        {"user only", std::nullopt, UserHive(userAll + userSections)},
        {"both, machine has every second row", MachineHive(machineOdd + oddSections), UserHive(userAll + userSections)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyKeys keys(c.machine, c.user);
        CClientPolicy policy;
        policy.Load(keys.machine(), keys.user());
        const auto rows = Rows(policy);
        ASSERT_EQ(rows.size(), std::size(kTable));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].name);
            // True for every row of the first case and false for every row of the second; in the
            // third it alternates. There NonceLength, row 5, must be 1005 from the machine, while
            // ResponseAccuracy, row 4, must be 1504 from the user.
            const bool fromMachine = c.machine && (!c.user || i % 2 == 1);
            EXPECT_EQ(rows[i].value, ExpectedNonDefault(kTable[i], i, fromMachine ? "m" : "u"));
            // For flags this is the only proof of origin, as both hives hold the same value.
            EXPECT_EQ(rows[i].source, fromMachine ? GPSource::Machine : GPSource::User);
        }
    }
}

// Puts a single loaded policy through several failing loads in turn. After each one its earlier
// values and their source must still stand, so a load may not leave half of its results behind.
TEST(CClientPolicy, FailedLoadThrowsAndLeavesThePolicyAsItWas)
{
    // Numbers in dword lines are hexadecimal, so 20 here is the 0x20 checked below.
    PolicyKeys good(MachineHive("\"NonceLength\"=dword:20\r\n\"DefaultProxy\"=\"http://p/\"\r\n"), std::nullopt);
    CClientPolicy policy;
    policy.Load(good.machine(), good.user());
    // The later checks compare against this state, so the test stops here if the first load did
    // not take.
    ASSERT_EQ(policy.nonceLength.value, 0x20u);

    struct Case {
        const char* body;
        HRESULT hr;
    };
    // Four binary bytes have the size of a number but the wrong type and give ERROR_INVALID_DATA.
    // Five bytes do not fit and give ERROR_MORE_DATA, as does "yes", which takes eight bytes as
    // UTF-16 with its terminator. The last two cases fail on a row other than NonceLength.
    const Case cases[] = {
        {"\"NonceLength\"=hex:10,00,00,00\r\n", MakeHResult(0x8007000D)},
        {"\"NonceLength\"=hex:10,00,00,00,00\r\n", MakeHResult(0x800700EA)},
        {"\"DefaultOCSPURL\"=dword:1\r\n", MakeHResult(0x8007000D)},
        {"\"AllowedOCSPsSetted\"=dword:1\r\n\"AuthDenyNTLM\"=\"yes\"\r\n", MakeHResult(0x800700EA)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The user's hive offers a good NonceLength of 0x30. In the cases where the machine has
        // none, a load that wrote its rows straight into the policy could leave 0x30 behind.
        PolicyKeys bad(MachineHive(c.body), UserHive("\"NonceLength\"=dword:30\r\n"));
        EXPECT_HRESULT(c.hr, policy.Load(bad.machine(), bad.user()));
        EXPECT_EQ(policy.nonceLength.value, 0x20u);
        EXPECT_EQ(policy.defaultProxy.value, L"http://p/");
        EXPECT_EQ(policy.nonceLength.source, GPSource::Machine);
    }
}

// A policy loaded again holds only what the hives hold now: no list entry
// and no string survives from the load before.
TEST(CClientPolicy, EveryLoadStartsFromTheDefaults)
{
    PolicyKeys first(MachineHive("\"AllowedOCSPsSetted\"=dword:1\r\n\"DefaultOCSPURL\"=\"http://old/\"\r\n" +
                                 policytest::MachineList("AllowedOCSPs", "\"1\"=\"http://old/\"\r\n")),
                     std::nullopt);
    // Leaves out DefaultOCSPURL, so after the second load that string must be back at its default.
    PolicyKeys second(MachineHive("\"AllowedOCSPsSetted\"=dword:1\r\n" +
                                  policytest::MachineList("AllowedOCSPs", "\"1\"=\"http://new/\"\r\n")),
                      std::nullopt);
    // Both loads use this one object; a fresh one could not show leftovers.
    CClientPolicy policy;
    policy.Load(first.machine(), first.user());
    // Shows that the old entry really was loaded, which gives the refusal after the second load
    // its meaning.
    EXPECT_EQ(policy.CheckHttp(std::wstring_view(L"http://old/"), 0, std::wstring_view(), 0), S_OK);
    policy.Load(second.machine(), second.user());
    EXPECT_EQ(policy.defaultOCSPURL.value, L"");
    EXPECT_EQ(policy.defaultOCSPURL.source, GPSource::Default);
    // Had the second load added to the list instead of replacing it, the old address would still
    // be admitted.
    EXPECT_EQ(policy.CheckHttp(std::wstring_view(L"http://old/"), 0, std::wstring_view(), 0),
              PKI::OCSP::kResponderProhibited);
    EXPECT_EQ(policy.CheckHttp(std::wstring_view(L"http://new/"), 0, std::wstring_view(), 0), S_OK);
}

// Each case sets six policy flags and describes one request by three more. CheckContent must
// return the code of the first rule that the request breaks, or S_OK.
TEST(CClientPolicy, ContentRulesInOrder)
{
    struct Case {
        const char* what;
        // The policy's side of a case, in the order the loop copies it into the fields.
        bool disableUnsigned, disableSigned, disableNonce, requireNonce, disableAccept, requireAccept;
        // The request's side, in the order of CheckContent's arguments.
        bool useNonce, isSigned, useAccept;
        HRESULT hr;
    };
    // Shared by the nonce rules and the acceptable-responses rules, so this code alone cannot tell
    // which of them refused. The cases about order therefore pair each group with a signing rule,
    // whose code differs.
    constexpr HRESULT kExt = PKI::OCSP::kExtensionProhibited;
    // In "nonce before unsigned" the request uses a nonce while nonces are disabled and is
    // unsigned while unsigned requests are disabled. Both rules apply, and the nonce rule's code
    // must come back.
    const Case cases[] = {
        {"nothing set", 0, 0, 0, 0, 0, 0, 1, 0, 1, S_OK},
        {"nonce while disabled", 0, 0, 1, 0, 0, 0, 1, 0, 0, kExt},
        {"nonce off while disabled", 0, 0, 1, 0, 0, 0, 0, 0, 0, S_OK},
        {"no nonce while required", 0, 0, 0, 1, 0, 0, 0, 0, 0, kExt},
        {"nonce while required", 0, 0, 0, 1, 0, 0, 1, 0, 0, S_OK},
        {"unsigned while disabled", 1, 0, 0, 0, 0, 0, 1, 0, 0, PKI::OCSP::kUnsignedRequestsProhibited},
        {"signed while unsigned disabled", 1, 0, 0, 0, 0, 0, 1, 1, 0, S_OK},
        {"signed while disabled", 0, 1, 0, 0, 0, 0, 1, 1, 0, PKI::OCSP::kSignedRequestsProhibited},
        {"both disabled, signed", 1, 1, 0, 0, 0, 0, 1, 1, 0, PKI::OCSP::kSignedRequestsProhibited},
        {"both disabled, unsigned", 1, 1, 0, 0, 0, 0, 1, 0, 0, PKI::OCSP::kUnsignedRequestsProhibited},
        {"acceptable responses while disabled", 0, 0, 0, 0, 1, 0, 1, 0, 1, kExt},
        {"no acceptable responses while required", 0, 0, 0, 0, 0, 1, 1, 0, 0, kExt},
        {"acceptable responses while required", 0, 0, 0, 0, 0, 1, 1, 0, 1, S_OK},
        // Order: the nonce rules come before the signing rules, which come
        // before the acceptable-responses rules.
        {"nonce before unsigned", 1, 0, 1, 0, 0, 0, 1, 0, 0, kExt},
        {"unsigned before acceptable responses", 1, 0, 0, 0, 0, 1, 1, 0, 0, PKI::OCSP::kUnsignedRequestsProhibited},
        {"signed before acceptable responses", 0, 1, 0, 0, 1, 0, 1, 1, 1, PKI::OCSP::kSignedRequestsProhibited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CClientPolicy p;
        p.disableUnsignedRequests.value = c.disableUnsigned;
        p.disableSignedRequests.value = c.disableSigned;
        p.disableNonce.value = c.disableNonce;
        p.requireNonce.value = c.requireNonce;
        p.disableAcceptResp.value = c.disableAccept;
        p.requireAcceptResp.value = c.requireAccept;
        // Compared as unsigned numbers, so a mismatch prints the failure code as a positive
        // number.
        EXPECT_EQ(static_cast<std::uint32_t>(p.CheckContent(c.useNonce, c.isSigned, c.useAccept)),
                  static_cast<std::uint32_t>(c.hr));
    }
}

// Each case builds a policy from lists and deny flags, then asks CheckHttp about one responder,
// one proxy and the authentication type of each. Every question is put twice, in UTF-16 and in
// wide text, and both must get the same answer.
TEST(CClientPolicy, HttpRulesInOrder)
{
    // Returned for the responder lists and the proxy list alike, so these cases do not show which
    // list is looked at first.
    constexpr HRESULT kList = PKI::OCSP::kResponderProhibited;
    constexpr HRESULT kAuth = PKI::OCSP::kAuthTypeProhibited;
    constexpr HRESULT kProxy = PKI::OCSP::kProxyAuthTypeProhibited;
    // Types are compared as whole numbers, not as bits: the case with type 3, which is basic and
    // NTLM combined, passes although both of those are denied.
    constexpr DWORD kAnon = 0, kBasic = 1, kNtlm = 2, kDigest = 8, kNego = 16;

    // The policy of each case: lists given as entries (nullopt: not in force)
    // and the deny flags by name.
    struct Case {
        const char* what;
        // A vector without entries differs from nullopt: the list is then in force and admits
        // nothing.
        std::optional<std::vector<std::u16string>> allowed, denied, proxies;
        // Pointers to members let a case name any of the responder and proxy flags, and several at
        // once. The loop sets each one named and leaves the rest at their defaults.
        std::vector<CGPBool CClientPolicy::*> deny;
        std::u16string responder;
        DWORD auth;
        std::u16string proxy;
        DWORD proxyAuth;
        HRESULT hr;
    };
    using P = CClientPolicy;
    // One address used as both the allowed and the denied list. With it in both, the denied list
    // wins and the result is kList.
    const std::vector<std::u16string> a{u"http://ocsp.example/"};
    const Case cases[] = {
        {"nothing set", {}, {}, {}, {}, u"http://x/", kAnon, u"", kAnon, S_OK},
        {"allowed", a, {}, {}, {}, u"http://ocsp.example/", kAnon, u"", kAnon, S_OK},
        {"not allowed", a, {}, {}, {}, u"http://other/", kAnon, u"", kAnon, kList},
        {"trailing slash is another address", a, {}, {}, {}, u"http://ocsp.example", kAnon, u"", kAnon, kList},
        {"capital scheme is another address", a, {}, {}, {}, u"HTTP://ocsp.example/", kAnon, u"", kAnon, kList},
        {"allowed list in force and empty", std::vector<std::u16string>{}, {}, {}, {}, u"http://x/", kAnon, u"", kAnon,
         kList},
        {"denied", {}, a, {}, {}, u"http://ocsp.example/", kAnon, u"", kAnon, kList},
        {"denied list, other address", {}, a, {}, {}, u"http://x/", kAnon, u"", kAnon, S_OK},
        {"allowed and denied", a, a, {}, {}, u"http://ocsp.example/", kAnon, u"", kAnon, kList},
        {"proxy not allowed", {}, {}, std::vector<std::u16string>{u"http://p:3128"}, {}, u"http://x/", kAnon,
         u"http://q:3128", kAnon, kList},
        {"proxy allowed", {}, {}, std::vector<std::u16string>{u"http://p:3128"}, {}, u"http://x/", kAnon,
         u"http://p:3128", kAnon, S_OK},
        {"no proxy while proxies are listed", {}, {}, std::vector<std::u16string>{u"http://p:3128"}, {}, u"http://x/",
         kAnon, u"", kAnon, kList},
        {"an empty entry admits no proxy", {}, {}, std::vector<std::u16string>{u""}, {}, u"http://x/", kAnon, u"", kAnon,
         S_OK},
        {"https anonymous denied", {}, {}, {}, {&P::authSSLDenyAnonym}, u"https://x/", kAnon, u"", kAnon, kAuth},
        {"https basic denied", {}, {}, {}, {&P::authSSLDenyBasic}, u"https://x/", kBasic, u"", kAnon, kAuth},
        {"https digest denied", {}, {}, {}, {&P::authSSLDenyDigest}, u"https://x/", kDigest, u"", kAnon, kAuth},
        {"https ntlm denied", {}, {}, {}, {&P::authSSLDenyNTLM}, u"https://x/", kNtlm, u"", kAnon, kAuth},
        {"https negotiate denied", {}, {}, {}, {&P::authSSLDenyNegotiate}, u"https://x/", kNego, u"", kAnon, kAuth},
        {"https flag, other type", {}, {}, {}, {&P::authSSLDenyBasic}, u"https://x/", kDigest, u"", kAnon, S_OK},
        {"https flag does not cover http", {}, {}, {}, {&P::authSSLDenyAnonym}, u"http://x/", kAnon, u"", kAnon, S_OK},
        {"capital HTTPS is neither kind", {}, {}, {}, {&P::authSSLDenyAnonym, &P::authDenyAnonym}, u"HTTPS://x/", kAnon,
         u"", kAnon, S_OK},
        {"unknown type matches no flag", {}, {}, {}, {&P::authDenyAnonym, &P::authDenyBasic, &P::authDenyNTLM},
         u"http://x/", 3, u"", kAnon, S_OK},
        {"http anonymous denied", {}, {}, {}, {&P::authDenyAnonym}, u"http://x/", kAnon, u"", kAnon, kAuth},
        {"http basic denied", {}, {}, {}, {&P::authDenyBasic}, u"http://x/", kBasic, u"", kAnon, kAuth},
        {"http digest denied", {}, {}, {}, {&P::authDenyDigest}, u"http://x/", kDigest, u"", kAnon, kAuth},
        {"http ntlm denied", {}, {}, {}, {&P::authDenyNTLM}, u"http://x/", kNtlm, u"", kAnon, kAuth},
        {"http negotiate denied", {}, {}, {}, {&P::authDenyNegotiate}, u"http://x/", kNego, u"", kAnon, kAuth},
        {"http flag does not cover https", {}, {}, {}, {&P::authDenyAnonym}, u"https://x/", kAnon, u"", kAnon, S_OK},
        {"proxy https negotiate denied", {}, {}, {}, {&P::proxyAuthSSLDenyNegotiate}, u"http://x/", kAnon,
         u"https://p/", kNego, kProxy},
        {"proxy https anonymous denied", {}, {}, {}, {&P::proxyAuthSSLDenyAnonym}, u"http://x/", kAnon, u"https://p/",
         kAnon, kProxy},
        {"proxy https basic denied", {}, {}, {}, {&P::proxyAuthSSLDenyBasic}, u"http://x/", kAnon, u"https://p/",
         kBasic, kProxy},
        {"proxy https digest denied", {}, {}, {}, {&P::proxyAuthSSLDenyDigest}, u"http://x/", kAnon, u"https://p/",
         kDigest, kProxy},
        {"proxy https ntlm denied", {}, {}, {}, {&P::proxyAuthSSLDenyNTLM}, u"http://x/", kAnon, u"https://p/", kNtlm,
         kProxy},
        {"proxy http anonymous denied", {}, {}, {}, {&P::proxyAuthDenyAnonym}, u"http://x/", kAnon, u"http://p/", kAnon,
         kProxy},
        {"proxy http basic denied", {}, {}, {}, {&P::proxyAuthDenyBasic}, u"http://x/", kAnon, u"http://p/", kBasic,
         kProxy},
        {"proxy http digest denied", {}, {}, {}, {&P::proxyAuthDenyDigest}, u"http://x/", kAnon, u"http://p/", kDigest,
         kProxy},
        {"proxy http ntlm denied", {}, {}, {}, {&P::proxyAuthDenyNTLM}, u"http://x/", kAnon, u"http://p/", kNtlm,
         kProxy},
        {"proxy http negotiate denied", {}, {}, {}, {&P::proxyAuthDenyNegotiate}, u"http://x/", kAnon, u"http://p/",
         kNego, kProxy},
        {"no proxy: proxy flags never apply", {}, {}, {}, {&P::proxyAuthDenyAnonym, &P::proxyAuthSSLDenyAnonym},
         u"http://x/", kAnon, u"", kAnon, S_OK},
        {"proxy without scheme", {}, {}, {}, {&P::proxyAuthDenyAnonym}, u"http://x/", kAnon, u"p:3128", kAnon, S_OK},
        {"responder flags do not cover the proxy", {}, {}, {}, {&P::authDenyBasic}, u"https://x/", kAnon, u"http://p/",
         kBasic, S_OK},
        // Order: lists first, then the responder's scheme, then the proxy's.
        {"list before responder auth", a, {}, {}, {&P::authDenyAnonym}, u"http://x/", kAnon, u"", kAnon, kList},
        {"proxy list before responder auth", {}, {}, std::vector<std::u16string>{u"http://p/"}, {&P::authDenyAnonym},
         u"http://x/", kAnon, u"http://q/", kAnon, kList},
        {"responder auth before proxy auth", {}, {}, {}, {&P::authDenyAnonym, &P::proxyAuthDenyAnonym}, u"http://x/",
         kAnon, u"http://p/", kAnon, kAuth},
        // Code units, not characters: a non-BMP address matches only its own
        // surrogate pair.
        {"non-BMP address", std::vector<std::u16string>{u"http://\U0001F600/"}, {}, {}, {}, u"http://\U0001F600/", kAnon,
         u"", kAnon, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new policy per case, so no flag or list entry carries over from the one before.
        CClientPolicy p;
        auto set = [](CGPStrings& list, const std::optional<std::vector<std::u16string>>& entries) {
            // Tied to whether the optional holds a vector, not to whether that vector has entries,
            // which is what makes the case with an empty list in force possible.
            list.setted = entries.has_value();
            if (entries)
                list.strings.insert(entries->begin(), entries->end());
        };
        set(p.allowedOCSPs, c.allowed);
        set(p.deniedOCSPs, c.denied);
        set(p.allowedProxies, c.proxies);
        for (auto member : c.deny)
            (p.*member).value = true;
        EXPECT_EQ(static_cast<std::uint32_t>(p.CheckHttp(c.responder, c.auth, c.proxy, c.proxyAuth)),
                  static_cast<std::uint32_t>(c.hr));
        // The wide spelling judges the same.
        const std::wstring wr = ToWide(std::u16string_view(c.responder), Utf::Lossless),
                           wp = ToWide(std::u16string_view(c.proxy), Utf::Lossless);
        // Where wchar_t has 32 bits, the non-BMP address is one wide character here but a
        // surrogate pair in the list, so this call also checks that the two forms are matched
        // correctly.
        EXPECT_EQ(static_cast<std::uint32_t>(p.CheckHttp(std::wstring_view(wr), c.auth, std::wstring_view(wp), c.proxyAuth)),
                  static_cast<std::uint32_t>(c.hr));
    }
}

#if defined(QUORVEX_TEST_HOOKS)
// Through the process hives: a machine hive that cannot be parsed stops the
// load with its error, and the user's policy is not taken instead.
TEST(CClientPolicy, BrokenMachineHiveIsAnErrorNeverAFallBackToTheUser)
{
    qvtest::TempDir dir;
    const auto machine = dir / "machine.reg";
    const auto user = dir / "user.reg";
    qvtest::WriteFile(user, UserHive("\"DisableNonce\"=dword:0\r\n\"NonceLength\"=dword:4\r\n"));
    // Sets the paths once for the process. The loads below pick up files written later, so the
    // test changes the policy by rewriting the machine file.
    RegSetHiveFilesForTesting(machine.string(), user.string());

    // Kept through the whole test, so that the failed load has an earlier state to preserve.
    CClientPolicy policy;
    policy.LoadFromRegistry();  // no machine file: the user's policy
    EXPECT_EQ(policy.nonceLength.value, 4u);
    EXPECT_EQ(policy.nonceLength.source, GPSource::User);

    // 1g is not a hex byte. The lines before it are well formed, yet the load must fail as a whole
    // instead of using them or turning to the user's hive.
    qvtest::WriteFile(machine, MachineHive("\"DisableNonce\"=dword:1\r\n\"NonceLength\"=dword:10\r\n\"X\"=hex:1g\r\n"));
    // A fresh policy and the loaded one both have to report the error, so the failure does not
    // depend on an earlier successful load.
    CClientPolicy broken;
    EXPECT_HRESULT(MakeHResult(0x800703F7), broken.LoadFromRegistry());  // ERROR_REGISTRY_CORRUPT
    EXPECT_HRESULT(MakeHResult(0x800703F7), policy.LoadFromRegistry());
    EXPECT_EQ(policy.nonceLength.value, 4u);  // unchanged by the failed load

    // The same hive without the broken line. The load works again and the machine's values win;
    // dword:10 is hexadecimal, hence 16.
    qvtest::WriteFile(machine, MachineHive("\"DisableNonce\"=dword:1\r\n\"NonceLength\"=dword:10\r\n"));
    policy.LoadFromRegistry();
    EXPECT_EQ(policy.nonceLength.value, 16u);
    EXPECT_EQ(policy.nonceLength.source, GPSource::Machine);
    EXPECT_TRUE(policy.disableNonce.value);
    // The paths are process-wide and would otherwise stay set for later tests. A failed EXPECT
    // still reaches this line, but an ASSERT added above would return early and skip it.
    RegSetHiveFilesForTesting({}, {});
}
#endif
