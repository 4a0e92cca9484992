// quorvex policy [--json] [--trace]
//
// Shows the policy in force for this user: every client value in table
// order, then the response-side values, each with the hive it came from.
// Addresses are shown without any user name and password they carry.
#include "cli.h"

#include "base/utf.h"
#include "platform/registry/registry.h"
#include "policy/ClientPolicy.h"
#include "policy/GroupPolicies.h"
#include "response/ResponsePolicy.h"

#include <quorvex/base/error.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI;
using Velkaro::PKI::OCSP::Client::CClientPolicy;
using Velkaro::PKI::OCSP::Client::CResponsePolicy;

// One row as shown: the value as text and as JSON.
struct Shown {
    std::string name;
    std::string source;
    std::string text;
    std::string json;
};

std::string Json(std::string_view s)
{
    std::string out = "\"";
    for (const unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

// Joins pieces (GCC 12 warns falsely about chains of string operator+).
std::string Cat(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (auto p : pieces)
        out.append(p);
    return out;
}

std::string Quoted(std::string_view s) { return Cat({"\"", s, "\""}); }

std::string Source(GPSource source) { return ToUtf8(GPSourceName(source)); }

std::string Display(std::wstring_view value, GPText text)
{
    return ToUtf8(text == GPText::Address ? StripAddressCredentials(value) : std::wstring(value));
}

struct Collector {
    std::vector<Shown>& rows;

    void operator()(const wchar_t* name, const CGPString& s, GPText text) const
    {
        const std::string v = Display(s.value, text);
        rows.push_back({ToUtf8(name), Source(s.source), Quoted(v), Json(v)});
    }
    void operator()(const wchar_t* name, const CGPLong& n, DWORD) const
    {
        const std::string v = std::to_string(n.value);
        rows.push_back({ToUtf8(name), Source(n.source), v, v});
    }
    void operator()(const wchar_t* name, const CGPBool& b, bool) const
    {
        const char* v = b.value ? "true" : "false";
        rows.push_back({ToUtf8(name), Source(b.source), v, v});
    }
    void operator()(const wchar_t* name, const wchar_t*, const CGPStrings& l, bool, GPText text) const
    {
        std::string shown = l.setted ? "in force:" : "not in force";
        std::string json = Cat({"{\"inForce\":", l.setted ? "true" : "false", ",\"entries\":["});
        bool first = true;
        for (const auto& entry : l.strings) {
            const std::string v = Display(WideFromUtf16(entry), text);
            shown.append(" ").append(Quoted(v));
            json.append(first ? "" : ",").append(Json(v));
            first = false;
        }
        if (l.setted && l.strings.empty())
            shown += " (empty)";
        json.append("]}");
        rows.push_back({ToUtf8(name), Source(l.source), shown, json});
    }
};

struct HiveShown {
    const char* kind;
    RegHiveState state;
};

std::string HiveText(const RegHiveState& s)
{
    if (s.status != ERROR_SUCCESS)
        return Cat({FormatResultCode(HResultFromWin32(s.status)), ": ", s.error});
    return s.present ? "present" : "absent";
}

void PrintRows(const char* title, const std::vector<Shown>& rows)
{
    std::printf("%s\n", title);
    for (const auto& r : rows)
        std::printf("  %-26s %-8s %s\n", r.name.c_str(), r.source.c_str(), r.text.c_str());
}

std::string JsonRows(const std::vector<Shown>& rows)
{
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i)
        out.append(Cat({i ? "," : "", "{\"name\":", Json(rows[i].name), ",\"source\":", Json(rows[i].source),
                        ",\"value\":", rows[i].json, "}"}));
    out.append("]");
    return out;
}

int Run(std::span<char* const> words)
{
    const Args args(words, {{"--json"}, {"--trace"}});
    args.ExpectPositional(0, 0, "no arguments");
    if (args.Has("--trace"))
        EnableTraceForRun();
    const bool json = args.Has("--json");

    const HiveShown hives[] = {{"machine", RegGetHiveState(HKEY_LOCAL_MACHINE)},
                               {"user", RegGetHiveState(HKEY_CURRENT_USER)}};
    try {
        CRegKey machine, user;
        CClientPolicy::OpenPolicyKey(HKEY_LOCAL_MACHINE, machine);
        CClientPolicy::OpenPolicyKey(HKEY_CURRENT_USER, user);

        CClientPolicy client;
        client.Load(machine, user);
        std::vector<Shown> clientRows;
        client.VisitRows(Collector{clientRows});

        // The response side's values, loaded as each response loads them.
        CResponsePolicy responsePolicy;
        responsePolicy.Load(machine, user);
        std::vector<Shown> responseRows;
        responsePolicy.VisitRows(Collector{responseRows});

        if (json) {
            std::string out = "{\"hives\":{";
            for (std::size_t i = 0; i < std::size(hives); ++i) {
                const auto& s = hives[i].state;
                out.append(Cat({i ? "," : "", Json(hives[i].kind), ":{\"path\":", Json(s.path), ",\"state\":",
                                Json(s.present ? "present" : "absent"), "}"}));
            }
            out.append(Cat({"},\"client\":", JsonRows(clientRows), ",\"response\":", JsonRows(responseRows), "}\n"}));
            std::fputs(out.c_str(), stdout);
        } else {
            for (const auto& h : hives)
                std::printf("%s hive: %s (%s)\n", h.kind, h.state.path.empty() ? "(none)" : h.state.path.c_str(),
                            HiveText(h.state).c_str());
            std::printf("\n");
            PrintRows("Client policy (Software\\Policies\\Velkaro\\OCSP):", clientRows);
            std::printf("\n");
            PrintRows("Response policy:", responseRows);
        }
        return kExitOk;
    } catch (const CAtlException& e) {
        ReportError(e.m_hr);
        for (const auto& h : hives)
            if (h.state.status != ERROR_SUCCESS)
                PrintErrorLine(Cat({"quorvex: ", h.kind, " hive ", h.state.error}));
        return kExitFailed;
    }
}

}  // namespace

extern const Command kPolicyCommand = {
    "policy",
    "the effective client and response policy values and their sources",
    "usage: quorvex policy [--json] [--trace]\n"
    "\n"
    "Prints every group-policy value this user's requests and responses load\n"
    "from \"Software\\Policies\\Velkaro\\OCSP\", in table order, each with its\n"
    "source: machine (the machine hive), user (the user hive) or default.\n"
    "Addresses are shown without the user name and password they may carry.\n"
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
