// Builds the request page and the response page over arbitrary bytes and
// works each as a person would: every filter, every row selected, the
// expansion asked for, the certificate to view and the bytes to save. A
// page that cannot be made throws an HRESULT; anything else that escapes,
// and any fault the sanitizers see, is a finding. The response page judges
// its responder offline, so no input makes the target fetch anything, and
// its stores are its own, so no certificate of the machine's counts.
#include <quorvex/ui/PageModel.h>

#include <quorvex/base/error.h>

#include "isolated_home.h"

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::UI;

namespace {

void Work(CPropPageContent& page)
{
    page.OnInitPage();
    for (DWORD f = 0; f < kPageFilterCount; ++f) {
        page.OnFilterChanged(static_cast<PageFilter>(f));
        for (RowHandle row = 0; row < page.fieldTree.Size(); ++row) {
            page.OnSelectionChanged(row, true);
            (void)page.MayExpandOrCollapse(row);
            (void)page.OnViewCertificate();
        }
    }
    (void)page.FilterChoiceTexts();
    (void)page.SaveBytes();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvfuzz::UseIsolatedHome("page-model");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const CBlob bytes(data, static_cast<DWORD>(size));
    try {
        COCSPRequestPropPageContent page(bytes, 1033);
        Work(page);
    } catch (const CAtlException&) {
    }
    try {
        COCSPResponsePropPageContent page(bytes, 1049);
        Work(page);
    } catch (const CAtlException&) {
    }
    return 0;
}
