#include "response/ResponsePolicy.h"

#include "policy/ClientPolicy.h"

namespace Velkaro::PKI::OCSP::Client {

namespace {

struct Defaults {
    void operator()(const wchar_t*, CGPString& s, GPText) const
    {
        s.value.clear();
        s.source = GPSource::Default;
    }
    void operator()(const wchar_t*, CGPLong& n, DWORD d) const
    {
        n.value = d;
        n.source = GPSource::Default;
    }
    void operator()(const wchar_t*, const wchar_t*, CGPStrings& l, bool, GPText) const
    {
        l.strings.clear();
        l.setted = false;
        l.source = GPSource::Default;
    }
};

struct Loader {
    HKEY* machine;
    HKEY* user;
    void operator()(const wchar_t* name, CGPString& s, GPText text) const { s.Load(machine, user, name, text); }
    void operator()(const wchar_t* name, CGPLong& n, DWORD d) const { n.Load(machine, user, name, d); }
    void operator()(const wchar_t* name, const wchar_t* setted, CGPStrings& l, bool normalise, GPText text) const
    {
        l.Load(machine, user, name, setted, normalise, text);
    }
};

}  // namespace

CResponsePolicy::CResponsePolicy() { VisitRows(Defaults{}); }

void CResponsePolicy::Load(HKEY machineKey, HKEY userKey)
{
    CResponsePolicy fresh;
    fresh.VisitRows(Loader{&machineKey, &userKey});
    *this = std::move(fresh);
}

void CResponsePolicy::LoadFromRegistry()
{
    CRegKey machine, user;
    CClientPolicy::OpenPolicyKey(HKEY_LOCAL_MACHINE, machine);
    CClientPolicy::OpenPolicyKey(HKEY_CURRENT_USER, user);
    Load(machine, user);
}

}  // namespace Velkaro::PKI::OCSP::Client
