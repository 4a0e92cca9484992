// What both pages share: the filling frame, the filter and the reactions to
// the selection.
#include "ui/model/page_internal.h"

#include <quorvex/base/error.h>

#include <new>

namespace Velkaro::PKI::OCSP::UI {

// Holds the state behind a page and reacts to its events, while the derived pages supply the rows
// through FillGroups. Each filling clears the tree and rebuilds it for the current filter; text
// rows refer to rowValues by the index in their tag. A selection turns that tag back into the
// value pane's text and decides what the certificate button offers, which OnViewCertificate then
// delivers with a store for building the chain.
CPropPageContent::CPropPageContent(unsigned languageId) : m_language(PageLanguage(languageId)) {}

CPropPageContent::~CPropPageContent() = default;

void CPropPageContent::OnInitPage()
{
    filter = PageFilter::All;
    FillTree();
}

void CPropPageContent::FillTree()
{
    // Cleared together with the tree, because the row tags are indexes into this list.
    rowValues.clear();
    fieldTree.Clear();
    fillError = S_OK;
    // No exception leaves here: a failure ends up in fillError, and rows added before it stay in
    // the tree.
    try {
        FillGroups();
    } catch (const CAtlException& e) {
        // A code that does not signal failure is replaced, so that fillError cannot read as
        // success after an exception.
        fillError = e.m_hr < 0 ? e.m_hr : E_FAIL;
    } catch (const std::bad_alloc&) {
        fillError = E_OUTOFMEMORY;
    } catch (...) {
        fillError = E_FAIL;
    }
}

void CPropPageContent::OnFilterChanged(PageFilter choice)
{
    filter = choice;
    viewCertificateButtonVisible = false;
    valuePane = {};
    FillTree();
}

void CPropPageContent::OnSelectionChanged(RowHandle row, bool byUser)
{
    valuePane = {};
    if (!byUser || row >= fieldTree.Size())
        return;
    const CFieldRow& selected = fieldTree.Row(row);
    switch (selected.icon) {
    case FieldIcon::IconCertificate: {
        // Certificate rows keep a context pointer in the tag, not an index, so this case must
        // return before the tag is decoded below.
        const auto* cert = reinterpret_cast<PCCERT_CONTEXT>(selected.tag);
        currentCertificate.reset(CertDuplicateCertificateContext(cert));
        viewCertificateButtonVisible = true;
        viewCertificateButtonEnabled = true;
        GetCertificateDisplayName(cert, valuePane.text);
        return;
    }
    case FieldIcon::IconSignatureValid:
    case FieldIcon::IconSignatureInvalid:
        // Emptied so that OnViewCertificate falls through to the signer.
        currentCertificate.reset();
        viewCertificateButtonVisible = true;
        viewCertificateButtonEnabled = SignerCertificate() != nullptr;
        break;
    default:
        viewCertificateButtonVisible = false;
        break;
    }
    valuePane.fixedPitch = (selected.tag & kFixedPitchTag) != 0;
    if (const std::size_t index = selected.tag & 0xFFFFu; index < rowValues.size())
        valuePane.text = rowValues[index];
}

CCertificateToView CPropPageContent::OnViewCertificate() const
{
    CCertificateToView view;
    if (currentCertificate) {
        view.certificate = currentCertificate.get();
    } else if (PCCERT_CONTEXT signer = SignerCertificate()) {
        view.certificate = signer;
        view.title = PageText(SignerViewerTitle(), m_language);
        view.checkRevocation = true;
    }
    if (view.certificate)
        view.additionalStore = ChainStore();
    return view;
}

HCERTSTORE CPropPageContent::ChainStore() const
{
    if (m_chainStoreMade)
        return m_chainStore.get();
    // Set before the work, so that a result of no store is remembered too.
    m_chainStoreMade = true;
    // A viewer without it would show the chain of a responder whose
    // intermediate only the message carries as broken.
    const CDllList<PCCERT_CONTEXT>* carried = nullptr;
    try {
        carried = MessageCertificates();
    } catch (const CAtlException&) {
        // An unsuccessful response carries none.
    }
    const std::vector<HCERTSTORE> extra = ExtraStores();
    if ((!carried || carried->empty()) && extra.empty())
        return nullptr;
    UniqueCertStore collection(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!collection)
        return nullptr;
    if (carried && !carried->empty()) {
        UniqueCertStore own(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        if (own) {
            // A certificate already added is kept, so duplicates in the message yield one entry.
            for (PCCERT_CONTEXT c : *carried)
                CertAddCertificateContextToStore(own.get(), c, CERT_STORE_ADD_USE_EXISTING, nullptr);
            CertAddStoreToCollection(collection.get(), own.get(), 0, 0);
        }
    }
    for (HCERTSTORE store : extra)
        CertAddStoreToCollection(collection.get(), store, 0, 0);
    m_chainStore = std::move(collection);
    return m_chainStore.get();
}

bool CPropPageContent::MayExpandOrCollapse(RowHandle row) const
{
    // Only an existing group row refuses; a handle beyond the tree is allowed.
    return row >= fieldTree.Size() || !IsGroupIcon(fieldTree.Row(row).icon);
}

std::vector<std::wstring> CPropPageContent::FilterChoiceTexts() const
{
    std::vector<std::wstring> texts;
    for (const unsigned number : {203u, 204u, SinglesFilterText(), 205u, 206u, 227u})
        texts.emplace_back(PageText(number, m_language));
    return texts;
}

}  // namespace Velkaro::PKI::OCSP::UI
