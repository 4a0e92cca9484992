/*
 * Fills the response-side policy values by running visitors over one table of rows, first for
 * defaults and then for the registry, and shares the loaded result among callers.
 */
#include "response/ResponsePolicy.h"

#include "policy/ClientPolicy.h"
#include "policy/LastPolicyLoad.h"
#include "policy/PolicyRows.h"

namespace Velkaro::PKI::OCSP::Client {

CResponsePolicy::CResponsePolicy() { VisitRows(PolicyRows::Defaults{}); }

void CResponsePolicy::Load(HKEY machineKey, HKEY userKey)
{
    // Starts from the defaults and is filled apart; only a load that finished is moved in.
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

std::shared_ptr<const CResponsePolicy> CResponsePolicy::LoadCurrent()
{
    static auto* last = new CLastPolicyLoad<CResponsePolicy>;  // lives to the end of the process
    return last->Current([](CResponsePolicy& fresh) { fresh.LoadFromRegistry(); });
}

}  // namespace Velkaro::PKI::OCSP::Client
