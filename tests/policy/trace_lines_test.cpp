// The trace lines of policy loading: which lines, in which function, and
// what they show of a value.
#include "policy/ClientPolicy.h"

#include "policy_hives.h"
#include "support/trace_capture.h"

#include <optional>

using namespace Velkaro;
using namespace Velkaro::PKI;
using policytest::MachineHive;
using policytest::MachineList;
using policytest::PolicyKeys;
using policytest::UserHive;
using policytest::UserList;

namespace {

using Line = qvtest::TraceLine;
using qvtest::TraceCapture;

const std::string kStringLoad = "Velkaro::PKI::CGPString::Load";
const std::string kLongLoad = "Velkaro::PKI::CGPLong::Load";
const std::string kBoolLoad = "Velkaro::PKI::CGPBool::Load";
const std::string kListLoad = "Velkaro::PKI::CGPStrings::Load";
const std::string kOnValue = "Velkaro::PKI::CGPStrings::CGPStringsEnum::OnValue";
const std::string kFile = "GroupPolicies.cpp";

}  // namespace

TEST(PolicyTrace, ValueLoadersLines)
{
    struct Case {
        const char* what;
        std::optional<std::string> machine, user;
        std::vector<Line> lines;
    };
    const Case cases[] = {
        // The machine has it: no CU line, the user hive is not read.
        {"machine", MachineHive("\"S\"=\"m\"\r\n\"N\"=dword:c\r\n\"B\"=dword:2\r\n"),
         UserHive("\"S\"=\"u\"\r\n\"N\"=dword:1\r\n\"B\"=dword:0\r\n"),
         {{kStringLoad, kFile, "Loading policy \"S\" (LM)..."},
          {kStringLoad, kFile, "Loading policy \"S\" succeeded (m)."},
          {kLongLoad, kFile, "Loading policy \"N\" (LM)..."},
          {kLongLoad, kFile, "Loading policy \"N\" succeeded (12)."},
          {kBoolLoad, kFile, "Loading policy \"B\" (LM)..."},
          {kBoolLoad, kFile, "Loading policy \"B\" succeeded (true)."}}},
        {"user", MachineHive(""), UserHive("\"S\"=\"u\"\r\n\"N\"=dword:1\r\n\"B\"=dword:0\r\n"),
         {{kStringLoad, kFile, "Loading policy \"S\" (LM)..."},
          {kStringLoad, kFile, "Loading policy \"S\" (CU)..."},
          {kStringLoad, kFile, "Loading policy \"S\" succeeded (u)."},
          {kLongLoad, kFile, "Loading policy \"N\" (LM)..."},
          {kLongLoad, kFile, "Loading policy \"N\" (CU)..."},
          {kLongLoad, kFile, "Loading policy \"N\" succeeded (1)."},
          {kBoolLoad, kFile, "Loading policy \"B\" (LM)..."},
          {kBoolLoad, kFile, "Loading policy \"B\" (CU)..."},
          {kBoolLoad, kFile, "Loading policy \"B\" succeeded (false)."}}},
        {"no keys: defaults", std::nullopt, std::nullopt,
         {{kStringLoad, kFile, "Loading policy \"S\" succeeded (preset)."},
          {kLongLoad, kFile, "Loading policy \"N\" succeeded (7)."},
          {kBoolLoad, kFile, "Loading policy \"B\" succeeded (true)."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyKeys keys(c.machine, c.user);
        TraceCapture capture;
        CGPString s;
        s.value = L"preset";
        s.Load(keys.machinePtr(), keys.userPtr(), L"S");
        CGPLong n;
        n.Load(keys.machinePtr(), keys.userPtr(), L"N", 7);
        CGPBool b;
        b.Load(keys.machinePtr(), keys.userPtr(), L"B", true);
        EXPECT_EQ(capture.Finish(), c.lines);
    }
}

TEST(PolicyTrace, FailureLinesCarryTheWin32Number)
{
    PolicyKeys keys(MachineHive("\"S\"=dword:1\r\n\"N\"=hex(b):01,00,00,00,00,00,00,00\r\n\"B\"=\"x\"\r\n"),
                    UserHive("\"S\"=\"u\"\r\n"));
    TraceCapture capture;
    CGPString s;
    EXPECT_HRESULT(MakeHResult(0x8007000D), s.Load(keys.machinePtr(), keys.userPtr(), L"S"));
    CGPLong n;
    EXPECT_HRESULT(MakeHResult(0x800700EA), n.Load(keys.machinePtr(), keys.userPtr(), L"N", 0));
    CGPBool b;
    EXPECT_HRESULT(MakeHResult(0x8007000D), b.Load(keys.machinePtr(), keys.userPtr(), L"B", false));
    const std::vector<Line> expected = {
        {kStringLoad, kFile, "Loading policy \"S\" (LM)..."},
        {kStringLoad, kFile, "Loading policy \"S\" failed (0x0000000D)."},
        {kLongLoad, kFile, "Loading policy \"N\" (LM)..."},
        {kLongLoad, kFile, "Loading policy \"N\" failed (0x000000EA)."},
        {kBoolLoad, kFile, "Loading policy \"B\" (LM)..."},
        {kBoolLoad, kFile, "Loading policy \"B\" failed (0x0000000D)."},
    };
    EXPECT_EQ(capture.Finish(), expected);
}

TEST(PolicyTrace, ListLines)
{
    PolicyKeys keys(MachineHive("\"LSetted\"=dword:0\r\n\"TSetted\"=dword:1\r\n" +
                                MachineList("T", "\"1\"=\"ab cd\"\r\n\"2\"=hex(7):61,00,00,00,00,00\r\n")),
                    UserHive("\"LSetted\"=dword:1\r\n\"USetted\"=dword:1\r\n" + UserList("U", "\"1\"=\"x\"\r\n")));
    TraceCapture capture;
    CGPStrings off, normalised, user;
    off.Load(keys.machinePtr(), keys.userPtr(), L"L", L"LSetted", false);
    normalised.Load(keys.machinePtr(), keys.userPtr(), L"T", L"TSetted", true);
    user.Load(keys.machinePtr(), keys.userPtr(), L"U", L"USetted", false);
    const std::vector<Line> expected = {
        {kListLoad, kFile, "Loading policy \"L\" (LM)..."},
        {kListLoad, kFile, "Loading policy \"T\" (LM)..."},
        {kOnValue, kFile, "Loading policy value succeeded (ABCD)."},
        {kListLoad, kFile, "Loading policy \"U\" (LM)..."},
        {kListLoad, kFile, "Loading policy \"U\" (CU)..."},
        {kOnValue, kFile, "Loading policy value succeeded (x)."},
    };
    EXPECT_EQ(capture.Finish(), expected);
}

// Addresses may carry a user name and password; no trace line shows them.
// The traced text of an address is exactly the address without its user
// information, for every shape of address (and the address itself where
// there is none to remove).
TEST(PolicyTrace, AddressShapesInTraceLines)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pass@host/path", "http://host/path"},
        {"https://u@host:8443", "https://host:8443"},
        {"http://a@b:c@host/x@y", "http://host/x@y"},
        {"user:pw@proxy:8080", "proxy:8080"},
        {"http://host/p?q=a@b", "http://host/p?q=a@b"},
        {"http://host#a@b", "http://host#a@b"},
        {"http://host/", "http://host/"},
        // What follows the first '/' is a path, as the HTTP stack reads it.
        {"host/x://u@y", "host/x://u@y"},
        {"http:/u:pw@host/", "http:/host/"},
        {"http://u%3Apw@host/", "http://host/"},
        {"@", ""},
        {"://", "://"},
        {"", ""},
    };
    for (const auto& [address, shown] : cases) {
        SCOPED_TRACE(address);
        PolicyKeys keys(MachineHive(std::string("\"DefaultOCSPURL\"=\"") + address + "\"\r\n"), std::nullopt);
        TraceCapture capture;
        OCSP::Client::CClientPolicy policy;
        policy.Load(keys.machine(), keys.user());
        const auto lines = capture.Finish();
        const std::string expected = std::string("Loading policy \"DefaultOCSPURL\" succeeded (") + shown + ").";
        EXPECT_TRUE(std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.message == expected; }) !=
                    lines.end())
            << capture.text();
    }
}

TEST(PolicyTrace, AddressesAreTracedWithoutCredentials)
{
    PolicyKeys keys(MachineHive("\"DefaultOCSPURL\"=\"http://alice:s3cret@ocsp.example/\"\r\n"
                                "\"DefaultProxy\"=\"http://bob:pr0xypw@proxy:3128\"\r\n"
                                "\"AllowedProxiesSetted\"=dword:1\r\n\"AllowedOCSPsSetted\"=dword:1\r\n" +
                                MachineList("AllowedProxies", "\"1\"=\"http://bob:pr0xypw@proxy:3128\"\r\n") +
                                MachineList("AllowedOCSPs", "\"1\"=\"https://carol:0cspPW@ocsp.example/\"\r\n")),
                    std::nullopt);
    TraceCapture capture;
    OCSP::Client::CClientPolicy policy;
    policy.Load(keys.machine(), keys.user());
    const auto lines = capture.Finish();
    EXPECT_EQ(policy.defaultOCSPURL.value, L"http://alice:s3cret@ocsp.example/");  // the value itself is whole
    for (const char* secret : {"alice", "s3cret", "bob", "pr0xypw", "carol", "0cspPW"})
        EXPECT_EQ(capture.text().find(secret), std::string::npos) << secret << "\n" << capture.text();
    const auto has = [&](const std::string& message) {
        return std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.message == message; }) !=
               lines.end();
    };
    EXPECT_TRUE(has("Loading policy \"DefaultOCSPURL\" succeeded (http://ocsp.example/)."));
    EXPECT_TRUE(has("Loading policy \"DefaultProxy\" succeeded (http://proxy:3128)."));
    EXPECT_TRUE(has("Loading policy value succeeded (http://proxy:3128)."));
    EXPECT_TRUE(has("Loading policy value succeeded (https://ocsp.example/)."));
    // One LM and one success line for each of the 40 single values, one LM
    // line per list, one line per list entry.
    EXPECT_EQ(lines.size(), 40u * 2 + 3 + 2);
}
