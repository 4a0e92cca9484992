// The response-side policy values every response object loads: the accepted
// age of a historical single response, and the two thumbprint lists of
// responder certificates (authorized for any certificate; exempt from their
// own revocation check).
#pragma once

#include "platform/registry/registry.h"
#include "policy/GroupPolicies.h"

#include <memory>

namespace Velkaro::PKI::OCSP::Client {

class CResponsePolicy {
public:
    // Every value at its default, as with no policy key in either hive.
    CResponsePolicy();

    // Loads every value in table order from the two open policy keys (null:
    // the key does not exist in that hive). A loader's failure is thrown and
    // leaves this object as it was.
    void Load(HKEY machineKey, HKEY userKey);
    // Opens the policy key of both hives and loads from them.
    void LoadFromRegistry();
    // The values as the hives are now: the last load's, shared, while
    // neither hive has changed since (CLastPolicyLoad). Every response
    // object holds them read-only, so that making or copying one does not
    // copy the thumbprint lists.
    static std::shared_ptr<const CResponsePolicy> LoadCurrent();

    // Calls `visit` for every row in table order, with the visitor kinds of
    // CClientPolicy::VisitRows.
    template <class Visitor>
    void VisitRows(Visitor&& visit) const
    {
        Rows(*this, visit);
    }
    template <class Visitor>
    void VisitRows(Visitor&& visit)
    {
        Rows(*this, visit);
    }

    CGPLong thisUpdateAccuracyUnits;
    CGPString thisUpdateAccuracy;
    CGPStrings authorizedOCSPs;
    CGPStrings nocheckOCSPs;

private:
    template <class Self, class Visitor>
    static void Rows(Self& self, Visitor& v)
    {
        v(L"ThisUpdateAccuracyUnits", self.thisUpdateAccuracyUnits, DWORD{7});
        v(L"ThisUpdateAccuracy", self.thisUpdateAccuracy, GPText::Plain);
        // Thumbprints: blanks removed and letters made upper case, so that
        // "ab 12 ..." as an administrator types it matches.
        v(L"AuthorizedOCSPs", L"AuthorizedOCSPsSetted", self.authorizedOCSPs, true, GPText::Plain);
        v(L"NocheckOCSPs", L"NocheckOCSPs", self.nocheckOCSPs, true, GPText::Plain);
    }
};

}  // namespace Velkaro::PKI::OCSP::Client
