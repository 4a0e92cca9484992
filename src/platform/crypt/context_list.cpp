/*
 * Holds raw certificate references, taken in by handover or duplication through push_back and
 * freed on destruction or clear.
 */
#include "platform/crypt/context_list.h"

#include <quorvex/base/error.h>

namespace Velkaro::Crypt {

CertContextList::~CertContextList()
{
    for (PCCERT_CONTEXT c : m_list)
        CertFreeCertificateContext(c);
}

void CertContextList::push_back(UniqueCertContext context)
{
    // Stored before the release, so if this throws, `context` still owns the reference.
    m_list.push_back(context.get());
    context.release();
}

void CertContextList::AppendDuplicates(const CertContextList& other)
{
    for (PCCERT_CONTEXT c : other.m_list) {
        UniqueCertContext copy = DuplicateContext(c);
        // Copies appended before a failure stay in the list.
        if (!copy)
            ThrowLastWin32Error();
        push_back(std::move(copy));
    }
}

void CertContextList::clear()
{
    bool failed = false;
    DWORD error = 0;
    while (!m_list.empty()) {
        PCCERT_CONTEXT c = m_list.front();
        m_list.pop_front();
        // The first failure's code is kept; later frees still run.
        if (!CertFreeCertificateContext(c) && !failed) {
            failed = true;
            error = GetLastError();
        }
    }
    if (failed)
        ThrowWin32Error(static_cast<long>(error));
}

}  // namespace Velkaro::Crypt
