#include "response/ResponsePolicy.h"

#include "policy/ClientPolicy.h"
#include "policy/PolicyRows.h"

namespace Velkaro::PKI::OCSP::Client {

CResponsePolicy::CResponsePolicy() { VisitRows(PolicyRows::Defaults{}); }

void CResponsePolicy::Load(HKEY machineKey, HKEY userKey)
{
    CResponsePolicy fresh;
    fresh.VisitRows(PolicyRows::Loader{&machineKey, &userKey});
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
