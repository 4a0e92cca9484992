// The administrator's view of the library; see quorvex/Administration.h.
#include <quorvex/Administration.h>

#include "base/address_credentials.h"
#include "base/utf.h"
#include "foundation/trace.h"
#include "platform/crypt/context.h"
#include "platform/registry/registry.h"
#include "policy/ClientPolicy.h"
#include "policy/GroupPolicies.h"
#include "response/ResponsePolicy.h"

namespace Velkaro::Administration {

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI;
using Velkaro::PKI::OCSP::Client::CClientPolicy;
using Velkaro::PKI::OCSP::Client::CResponsePolicy;

std::string Source(GPSource source) { return Velkaro::ToUtf8(GPSourceName(source)); }

std::string Shown(std::wstring_view value, GPText text)
{
    // Only values marked as addresses go through WithoutUserInfo before they are shown; plain text
    // is converted unchanged.
    return Velkaro::ToUtf8(text == GPText::Address ? Velkaro::WithoutUserInfo(value) : std::wstring(value));
}

PolicyValue Row(const wchar_t* name, GPSource source, PolicyValue::Kind kind)
{
    PolicyValue v;
    v.name = Velkaro::ToUtf8(name);
    v.source = Source(source);
    v.kind = kind;
    return v;
}

// Visitor for VisitRows, with an overload for each kind of row. It appends in table order and
// holds the rows by reference, so the vector must outlive the visit.
struct Collector {
    std::vector<PolicyValue>& rows;

    void operator()(const wchar_t* name, const CGPString& s, GPText text) const
    {
        PolicyValue v = Row(name, s.source, PolicyValue::Kind::String);
        v.text = Shown(s.value, text);
        rows.push_back(std::move(v));
    }
    void operator()(const wchar_t* name, const CGPLong& n, DWORD) const
    {
        PolicyValue v = Row(name, n.source, PolicyValue::Kind::Number);
        v.number = n.value;
        rows.push_back(std::move(v));
    }
    void operator()(const wchar_t* name, const CGPBool& b, bool) const
    {
        PolicyValue v = Row(name, b.source, PolicyValue::Kind::Boolean);
        v.flag = b.value;
        rows.push_back(std::move(v));
    }
    void operator()(const wchar_t* name, const wchar_t*, const CGPStrings& l, bool, GPText text) const
    {
        PolicyValue v = Row(name, l.source, PolicyValue::Kind::List);
        // CheckHttp consults a list only when its switch is on, so the flag tells a reader whether
        // the entries are in force.
        v.flag = l.setted;
        for (const auto& entry : l.strings)
            v.entries.push_back(Shown(Velkaro::ToWide(std::u16string_view(entry)), text));
        rows.push_back(std::move(v));
    }
};

}  // namespace

PolicyListing LoadPolicyListing()
{
    // An absent policy key leaves its owner empty, and Load then receives a null handle for that
    // hive; any other open failure throws, so no partial listing is returned.
    CRegKey machine, user;
    CClientPolicy::OpenPolicyKey(HKEY_LOCAL_MACHINE, machine);
    CClientPolicy::OpenPolicyKey(HKEY_CURRENT_USER, user);

    PolicyListing listing;
    CClientPolicy client;
    client.Load(machine, user);
    client.VisitRows(Collector{listing.client});

    // The response side's values, loaded as each response loads them.
    CResponsePolicy response;
    // Uses the same two handles as the client set, so both halves of the listing see one version
    // of each hive even if a file is saved in between.
    response.Load(machine, user);
    response.VisitRows(Collector{listing.response});
    return listing;
}

std::vector<HiveInfo> HiveStates()
{
    std::vector<HiveInfo> out;
    for (const auto& [kind, root] : {std::pair{"machine", HKEY_LOCAL_MACHINE}, std::pair{"user", HKEY_CURRENT_USER}}) {
        const RegHiveState s = RegGetHiveState(root);
        out.push_back({kind, s.path, s.present, s.status, s.error});
    }
    return out;
}

std::vector<std::string> HiveProblems()
{
    std::vector<std::string> lines;
    for (const HiveInfo& h : HiveStates())
        if (h.status != ERROR_SUCCESS)
            lines.push_back(h.kind + " hive " + (h.error.empty() ? h.path : h.error));
    return lines;
}

bool IsIssuerOf(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer)
{
    if (cert == nullptr || issuer == nullptr)
        return false;
    if (!CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Issuer, &issuer->pCertInfo->Subject))
        return false;
    // Any certificate can carry a matching name, so the comparison above only rules candidates
    // out; the signature decides.
    return Crypt::VerifySignedBy(*Crypt::CertObject::From(cert), *Crypt::CertObject::From(issuer));
}

void EnableTraceForRun(unsigned level)
{
    // Starts from the current settings so that turning on categoryNames keeps the other process
    // settings as they were.
    TraceProcessSettings process = GetTraceProcessSettings();
    process.categoryNames = true;
    SetTraceProcessSettings(process);
    SetTraceModuleSettings({level, TraceStatus::Enabled});
}

// The Velkaro:: qualifier matters in these forwarders: an unqualified call would find the function
// itself in this namespace and recurse without end.
std::string ToUtf8(std::wstring_view text) { return Velkaro::ToUtf8(text); }
std::string ToUtf8(std::u16string_view text) { return Velkaro::ToUtf8(text); }

std::wstring ToWide(std::string_view utf8) { return Velkaro::ToWide(utf8); }

std::wstring WithoutUserInfo(std::wstring_view address) { return Velkaro::WithoutUserInfo(address); }

bool AddressCarriesPassword(std::string_view address) { return Velkaro::UserInfoHasPassword(address); }

}  // namespace Velkaro::Administration
