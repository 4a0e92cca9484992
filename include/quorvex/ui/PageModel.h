// The page model: what the property page of an OCSP request or response
// shows, without any toolkit.
//
// A page is a tree of field rows (label, ": ", value) with an icon each, a
// filter that picks which groups of rows the tree holds, the value of the
// selected row for the value pane, and whether the certificate button is
// shown and enabled. The Qt pages (libquorvex-ui) and `quorvex show` draw
// the same rows from this one model:
//
//     UI::COCSPResponsePropPageContent page(bytes);   // throws on undecodable bytes
//     page.OnInitPage();
//     for (UI::RowHandle r : page.fieldTree.TopLevelRows()) ...
//     page.OnFilterChanged(UI::PageFilter::Singles);
//     page.OnSelectionChanged(row, /*byUser=*/true);
//     const UI::CValuePane& pane = page.valuePane;
//
// Opening a message must not make the machine talk to hosts the message's
// author chose: the response page judges its responder's chain from held
// and cached CRLs only until the page is told to go online
// (put_Online(true), then FillTree again).
//
// Texts come in Russian and English, by the user's locale as the error
// texts do (PageLanguage); `PageText` takes the text numbers of the page's
// text table.
#pragma once

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/base/wintypes.h>
#include <quorvex/msg/asn1.h>
#include <quorvex/msg/blob.h>
#include <quorvex/msg/datetime.h>
#include <quorvex/msg/ocsp.h>
#include <quorvex/platform/crypt.h>
#include <quorvex/platform/owners.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace Velkaro::PKI::OCSP::UI {

// ---- Texts --------------------------------------------------------------

// The language of the page texts: 1049 (Russian) or 1033 (English). 0 picks
// it from the user's locale by the rule the error texts follow
// (GetErrorText): "ru..." reads Russian, anything else English.
unsigned PageLanguage(unsigned languageId = 0);
// Text `number` of the page's text table (202 "OCSP-запрос", 203 "<Все>",
// ...) in `languageId` (0: the user's); an empty text for a number the table
// does not hold.
const wchar_t* PageText(unsigned number, unsigned languageId = 0);

// ---- Icons and filter -----------------------------------------------------

// The icons of the tree's rows, in the order of the icon strip.
enum class FieldIcon : int {
    IconProperty = 0,
    IconExtension = 1,
    IconCriticalExtension = 2,
    IconSignatureValid = 3,
    IconSignatureInvalid = 4,
    IconCertificate = 5,
    IconRequestGroup = 6,
    IconRequest = 7,
    IconResponseGood = 8,
    IconResponseBad = 9,
    IconResponseDoubtful = 10,
    IconResponseGroupDoubtful = 11,
    IconResponseGroupBad = 12,
    IconResponseGroupGood = 13,
};
inline constexpr int kFieldIconCount = 14;
// What an icon means, in words ("a signature that verified", ...), for the
// text form of a page and for accessibility names.
const wchar_t* FieldIconMeaning(FieldIcon icon, unsigned languageId = 0);
// A short stable name of the icon ("IconSignatureValid"), for --json.
const char* FieldIconName(FieldIcon icon);

// The filter choices, in the order the filter list shows them.
enum class PageFilter : DWORD {
    All = 0,
    PropertiesOnly = 1,
    Singles = 2,
    ExtensionsOnly = 3,
    CriticalExtensionsOnly = 4,
    Certificates = 5,
};
inline constexpr DWORD kPageFilterCount = 6;

// ---- The tree -------------------------------------------------------------

using RowHandle = std::size_t;
inline constexpr RowHandle kNoRow = static_cast<RowHandle>(-1);

// Tag bit: the row's value is shown in the fixed-pitch font.
inline constexpr std::uintptr_t kFixedPitchTag = 0x80000000u;

struct CFieldRow {
    std::wstring text;
    FieldIcon icon = FieldIcon::IconProperty;
    RowHandle parent = kNoRow;
    // Every row but a certificate row: the index of its value in rowValues
    // (low 16 bits) and kFixedPitchTag. A certificate row: the certificate
    // context, owned by the list the row was made from.
    std::uintptr_t tag = 0;
    bool expanded = false;
    std::vector<RowHandle> children;
};

// The rows of a page's tree, in the order they were added. Row handles stay
// valid until Clear.
class CFieldTree {
public:
    // Appends a row after the existing children of `parent` (kNoRow: a
    // top-level row). Throws E_OUTOFMEMORY when the tree refuses more rows.
    RowHandle InsertRow(RowHandle parent, std::wstring text, FieldIcon icon, std::uintptr_t tag, bool expanded);
    void SetIcon(RowHandle row, FieldIcon icon);
    void Clear() noexcept;

    const CFieldRow& Row(RowHandle row) const;
    std::size_t Size() const noexcept { return m_rows.size(); }
    const std::vector<RowHandle>& TopLevelRows() const noexcept { return m_topLevel; }

private:
    std::vector<CFieldRow> m_rows;
    std::vector<RowHandle> m_topLevel;
};

// ---- Row builders and display formats -----------------------------------

// The value of a row: a text, or the number of a text of the text table.
struct CRowValue {
    CRowValue(std::wstring value) : text(std::move(value)) {}
    CRowValue(const wchar_t* value) : text(value ? value : L"") {}
    CRowValue(unsigned textNumber) : number(textNumber) {}
    std::wstring text;
    std::optional<unsigned> number;
};

// One field row: label text number, ": ", the value with its line feeds
// shown as ", "; the value itself (line feeds kept) goes to `values`.
void AddFieldRow(CFieldTree& tree, std::vector<std::wstring>& values, unsigned labelNumber, const CRowValue& value,
                 RowHandle parent, bool fixedPitch, unsigned languageId = 0);
// AddFieldRow with the blob's hexadecimal display text, fixed pitch.
void AddHexFieldRow(CFieldTree& tree, std::vector<std::wstring>& values, unsigned labelNumber, const CBlob& blob,
                    RowHandle parent, unsigned languageId = 0);
// A row per extension of `list` (null: none), critical ones only when
// `criticalOnly`; the acceptable-responses extension shows its response
// types by name, one per line, every other its value in hexadecimal.
void AddExtensionRows(CFieldTree& tree, const ASN1::CExtensions* list, std::vector<std::wstring>& values,
                      bool criticalOnly, RowHandle parent);
// A top-level row per certificate, tagged with the context (which stays
// owned by `list`).
void AddCertificateRows(CFieldTree& tree, const CDllList<PCCERT_CONTEXT>& list);
// The display name of an OID, or the dotted text when none is known.
std::wstring GetOidDisplayName(const char* oid);
// "DD.MM.YYYY hh:mm:ss" in the machine's local time.
std::wstring FormatLocalDateTime(const CDateTime& time);
// The subject's friendly display name. E_FAIL without a certificate (text
// untouched), E_INVALIDARG for an empty name.
HRESULT GetCertificateDisplayName(PCCERT_CONTEXT cert, std::wstring& text);

// ---- The pages ------------------------------------------------------------

// What the value pane shows.
struct CValuePane {
    std::wstring text;
    bool fixedPitch = false;  // "Courier" when set, the default font otherwise
};

// Which certificate the certificate button opens, and how.
struct CCertificateToView {
    PCCERT_CONTEXT certificate = nullptr;  // owned by the page
    std::wstring title;                    // empty: the viewer's own
    bool checkRevocation = false;
    // Where the viewer looks for the certificate's issuers besides the
    // system's stores: the message's own certificates and the page's extra
    // stores. Owned by the page; null when there are none.
    HCERTSTORE additionalStore = nullptr;
};

// What both pages share: the row values, the tree, the filter, the
// selection's reactions. A page is used on one thread; it never changes the
// message it shows.
class CPropPageContent {
public:
    virtual ~CPropPageContent();
    CPropPageContent(const CPropPageContent&) = delete;
    CPropPageContent& operator=(const CPropPageContent&) = delete;

    // Selects filter All and fills the tree.
    void OnInitPage();
    // Rebuilds the tree for the current filter. An error while rows are
    // added ends the filling; the rows added so far stay and the error is
    // kept in fillError for the page to show (once per filling).
    void FillTree();
    void OnFilterChanged(PageFilter choice);
    // `byUser`: the selection was changed by the mouse or the keyboard (a
    // change made by the program only empties the value pane).
    void OnSelectionChanged(RowHandle row, bool byUser);
    // The certificate the certificate button opens now (none: null).
    CCertificateToView OnViewCertificate() const;
    // Whether the tree lets `row` expand or collapse (never a group row).
    bool MayExpandOrCollapse(RowHandle row) const;

    // The file-type text number (237, 238), the extension (".orq", ".ors")
    // and the bytes the copy button saves.
    virtual unsigned SaveFileTypesText() const = 0;
    virtual const wchar_t* SaveExtension() const = 0;
    virtual CBlob SaveBytes() const = 0;
    // The caption of a sheet showing this page by default (202, 220).
    virtual unsigned DefaultCaptionText() const = 0;

    // The page's language (1049 or 1033), fixed at construction.
    unsigned Language() const noexcept { return m_language; }
    // The texts of the filter choices, in order.
    std::vector<std::wstring> FilterChoiceTexts() const;

    std::vector<std::wstring> rowValues;
    CFieldTree fieldTree;
    PageFilter filter = PageFilter::All;
    UniqueCertContext currentCertificate;
    CValuePane valuePane;
    bool viewCertificateButtonVisible = false;
    bool viewCertificateButtonEnabled = false;
    bool filterComboEnabled = true;
    // The error that ended the last filling, 0 when it ran through.
    HRESULT fillError = 0;

protected:
    explicit CPropPageContent(unsigned languageId);
    virtual void FillGroups() = 0;
    virtual bool IsGroupIcon(FieldIcon icon) const = 0;
    virtual PCCERT_CONTEXT SignerCertificate() const = 0;
    virtual unsigned SignerViewerTitle() const = 0;
    virtual unsigned SinglesFilterText() const = 0;
    // The certificates the message carries (null or empty: none) and the
    // page's extra stores, for the viewer's chains.
    virtual const CDllList<PCCERT_CONTEXT>* MessageCertificates() const { return nullptr; }
    virtual std::vector<HCERTSTORE> ExtraStores() const { return {}; }

private:
    // Made at the first viewing.
    HCERTSTORE ChainStore() const;

    unsigned m_language;
    mutable UniqueCertStore m_chainStore;
    mutable bool m_chainStoreMade = false;
};

// The page of an OCSP request: header rows, the signature verdict (with the
// requestor's certificate), the single requests, the request extensions and
// the carried certificates.
class COCSPRequestPropPageContent final : public CPropPageContent {
public:
    // Imports and decodes the request's DER; their errors are thrown.
    explicit COCSPRequestPropPageContent(const CBlob& bytes, unsigned languageId = 0);
    ~COCSPRequestPropPageContent() override;

    unsigned SaveFileTypesText() const override { return 237; }
    const wchar_t* SaveExtension() const override { return L".orq"; }
    CBlob SaveBytes() const override;
    unsigned DefaultCaptionText() const override { return 202; }

    Client::CRequest pageRequest;
    CRequestMessage pageRequestMessage;
    UniqueCertContext pageSignerCertificate;

protected:
    void FillGroups() override;
    bool IsGroupIcon(FieldIcon icon) const override;
    PCCERT_CONTEXT SignerCertificate() const override { return pageSignerCertificate.get(); }
    unsigned SignerViewerTitle() const override { return 212; }
    unsigned SinglesFilterText() const override { return 269; }
    const CDllList<PCCERT_CONTEXT>* MessageCertificates() const override;
};

// The page of an OCSP response (wrapped or a bare basic response,
// successful or not): status and header rows, the signature and responder
// verdict, each single response with its verdict, the response extensions
// and the carried certificates.
class COCSPResponsePropPageContent final : public CPropPageContent {
public:
    // Decodes the bytes; their errors are thrown.
    explicit COCSPResponsePropPageContent(const CBlob& bytes, unsigned languageId = 0);
    ~COCSPResponsePropPageContent() override;

    unsigned SaveFileTypesText() const override { return 238; }
    const wchar_t* SaveExtension() const override { return L".ors"; }
    CBlob SaveBytes() const override { return pageResponseBytes; }
    unsigned DefaultCaptionText() const override { return 220; }

    // Extra certificates (stores) searched for the responder's certificate
    // and its chain, as `quorvex show --store` gives them; the page keeps
    // its own references.
    void put_Stores(const std::vector<HCERTSTORE>& stores);
    // Off (the default): the responder's chain is judged from held and
    // cached CRLs only, and nothing is fetched. On: CRLs are fetched from
    // the certificates' distribution points. Takes effect at the next
    // FillTree, which judges the responder afresh.
    void put_Online(bool online);
    bool get_Online() const noexcept { return m_online; }
    // Whether the last judgement of the responder could not check a
    // revocation offline (going online may decide it).
    bool get_RevocationUndecidedOffline() const noexcept { return m_revocationUndecided; }

    CBlob pageResponseBytes;
    Client::CResponse pageResponse;
    CBasicResponse pageBasicResponse;
    UniqueCertContext pageResponderCertificate;
    bool responderCertificateChecked = false;

protected:
    void FillGroups() override;
    bool IsGroupIcon(FieldIcon icon) const override;
    PCCERT_CONTEXT SignerCertificate() const override { return pageResponderCertificate.get(); }
    unsigned SignerViewerTitle() const override { return 213; }
    unsigned SinglesFilterText() const override { return 270; }
    const CDllList<PCCERT_CONTEXT>* MessageCertificates() const override;
    std::vector<HCERTSTORE> ExtraStores() const override;

private:
    // The signature row's verdict: finds the responder's certificate,
    // verifies the signature and judges the responder (offline unless
    // put_Online(true)); sets responderCertificateChecked.
    void JudgeResponder(std::wstring& status, FieldIcon& icon);

    std::vector<UniqueCertStore> m_stores;
    bool m_online = false;
    bool m_revocationUndecided = false;
    // Set by put_Online when the mode changes: the next filling decodes the
    // response afresh and judges the responder again.
    bool m_judgeAgain = false;
    // VerifyCertificate's verdict on the responder, once it ran. A single
    // response its authorization passes is still not "good and verified"
    // while this is not 0.
    HRESULT m_responderVerdict = 0;
};

}  // namespace Velkaro::PKI::OCSP::UI

#pragma GCC visibility pop
