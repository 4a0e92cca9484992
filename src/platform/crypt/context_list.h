// A list of certificate contexts, each an owned reference: what a request
// or a response carries and hands out as its certificates.
#pragma once

#include "platform/crypt/owners.h"

#include <list>

namespace Velkaro::Crypt {

class CertContextList {
public:
    CertContextList() = default;
    CertContextList(const CertContextList&) = delete;
    CertContextList& operator=(const CertContextList&) = delete;
    ~CertContextList();

    // Takes over the reference `context`.
    void push_back(UniqueCertContext context);
    // Appends a new reference to each member of `other`.
    void AppendDuplicates(const CertContextList& other);
    // Frees every member; a failing free is thrown as the last Win32 error
    // once the list is empty.
    void clear();

    const std::list<PCCERT_CONTEXT>& list() const noexcept { return m_list; }
    bool empty() const noexcept { return m_list.empty(); }

private:
    std::list<PCCERT_CONTEXT> m_list;
};

}  // namespace Velkaro::Crypt
