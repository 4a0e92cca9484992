// The row builders and the display forms of the values they show: OID
// names, local times and certificate names.
#include "ui/model/page_internal.h"

#include <quorvex/base/error.h>
#include <quorvex/msg/ocsp_ext.h>

#include "base/utf.h"
#include "platform/os/local_time.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace Velkaro::PKI::OCSP::UI {
namespace {

constexpr const char* kAcceptableResponsesOid = "1.3.6.1.5.5.7.48.1.4";

// Appends the value and gives the tag that points at it.
std::uintptr_t KeepValue(std::vector<std::wstring>& values, std::wstring value, bool fixedPitch)
{
    // The tag carries the value's index, not its address, so it still works when the vector grows
    // and moves its strings. Values must therefore keep their places once tagged: with two already
    // kept, the next one gets index 2.
    values.push_back(std::move(value));
    return Detail::ValueTag(values.size() - 1, fixedPitch);
}

// A row text shows a multi-line value on one line.
std::wstring OnOneLine(const std::wstring& value)
{
    // Each line break becomes a comma and a space, so "A\nB" gives "A, B". A break at the very end
    // leaves a trailing comma.
    std::wstring line;
    line.reserve(value.size());
    for (const wchar_t c : value) {
        if (c == L'\n')
            line += L", ";
        else
            line += c;
    }
    return line;
}

}  // namespace

void AddFieldRow(CFieldTree& tree, std::vector<std::wstring>& values, unsigned labelNumber, const CRowValue& value,
                 RowHandle parent, bool fixedPitch, unsigned languageId)
{
    // A number takes precedence over the text and is looked up in the page's text table in the
    // caller's language.
    std::wstring valueText = value.number ? std::wstring(PageText(*value.number, languageId)) : value.text;
    std::wstring text = PageText(labelNumber, languageId);
    text += L": ";
    // The row text is built from the value before the next line moves the value away. The copy
    // kept for the pane still has its line breaks.
    text += OnOneLine(valueText);
    const std::uintptr_t tag = KeepValue(values, std::move(valueText), fixedPitch);
    tree.InsertRow(parent, std::move(text), FieldIcon::IconProperty, tag, false);
}

void AddHexFieldRow(CFieldTree& tree, std::vector<std::wstring>& values, unsigned labelNumber, const CBlob& blob,
                    RowHandle parent, unsigned languageId)
{
    // The hex text goes in as a plain text value with the fixed pitch flag set, so that its
    // columns line up in the pane.
    AddFieldRow(tree, values, labelNumber, CRowValue(Detail::HexDisplayText(blob.span())), parent, true, languageId);
}

void AddExtensionRows(CFieldTree& tree, const ASN1::CExtensions* list, std::vector<std::wstring>& values,
                      bool criticalOnly, RowHandle parent)
{
    // A null list means the message carries no extensions, and no row is added for it.
    if (!list)
        return;
    for (const ASN1::CExtension& extension : *list) {
        if (criticalOnly && !extension.get_critical())
            continue;
        std::wstring text = GetOidDisplayName(extension.get_extnID());
        std::wstring value;
        bool fixedPitch = true;
        // This one extension is decoded into a list of type names, shown in the proportional font.
        // The others are shown as a hex dump of their raw value, where fixed pitch matters.
        if (std::strcmp(extension.get_extnID(), kAcceptableResponsesOid) == 0) {
            const CExtAcceptableResponses types(extension.get_extnValue());
            for (const std::string& oid : types.get_acceptableResponses()) {
                value += GetOidDisplayName(oid.c_str());
                value += L'\n';
            }
            fixedPitch = false;
        } else {
            value = Detail::HexDisplayText(extension.get_extnValue());
        }
        // The names stay one per line in the row too: the tree shows them
        // as the pane does.
        text += L": ";
        // The value is copied into the row text first, because the next line moves it into the
        // kept values.
        text += value;
        const std::uintptr_t tag = KeepValue(values, std::move(value), fixedPitch);
        tree.InsertRow(parent, std::move(text),
                       extension.get_critical() ? FieldIcon::IconCriticalExtension : FieldIcon::IconExtension, tag,
                       false);
    }
}

namespace Detail {

const wchar_t* VersionText(DWORD version) noexcept
{
    // The encoded version counts from zero, so 0 reads as V1 and 1 as V2.
    return version == 0 ? L"V1" : version == 1 ? L"V2" : L"V?";
}

// Takes the row text and the pane's value separately, for rows whose two texts differ. The
// returned handle lets the caller hang further rows under this one.
RowHandle InsertRowWithValue(CFieldTree& tree, std::vector<std::wstring>& values, RowHandle parent,
                             std::wstring text, std::wstring value, FieldIcon icon, bool fixedPitch, bool expanded)
{
    const std::uintptr_t tag = KeepValue(values, std::move(value), fixedPitch);
    return tree.InsertRow(parent, std::move(text), icon, tag, expanded);
}

void AddCertIDRows(CFieldTree& tree, std::vector<std::wstring>& values, const CCertID& id, RowHandle parent,
                   unsigned languageId)
{
    // The serial number and both hashes are bytes and go in as hex; the algorithm between them is
    // a name and takes the plain form.
    AddHexFieldRow(tree, values, 223, CBlob(id.get_serialNumber()), parent, languageId);
    AddFieldRow(tree, values, 218, GetOidDisplayName(id.get_hashAlgorithm().get_algorithm()), parent, false,
                languageId);
    AddHexFieldRow(tree, values, 221, CBlob(id.get_issuerNameHash()), parent, languageId);
    AddHexFieldRow(tree, values, 222, CBlob(id.get_issuerKeyHash()), parent, languageId);
}

}  // namespace Detail

void AddCertificateRows(CFieldTree& tree, const CDllList<PCCERT_CONTEXT>& list)
{
    for (PCCERT_CONTEXT cert : list) {
        std::wstring name;
        // A certificate whose name cannot be read still gets a row, with an empty text, so that
        // the rows match the list one for one.
        if (GetCertificateDisplayName(cert, name) != S_OK)
            name.clear();
        // The tag here is the certificate context itself, not an index made by KeepValue, so code
        // reading it must know which kind of tree it has. No reference is added, so the context
        // must outlive the use of the tag.
        tree.InsertRow(kNoRow, std::move(name), FieldIcon::IconCertificate, reinterpret_cast<std::uintptr_t>(cert),
                       false);
    }
}

std::wstring GetOidDisplayName(const char* oid)
{
    if (!oid)
        return {};
    // The system's table gives a readable name where it knows the OID; otherwise the dotted form
    // is shown. The returned entry belongs to the system and is not freed here.
    if (PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid, 0); info && info->pwszName)
        return info->pwszName;
    return ToWide(oid);
}

std::wstring FormatLocalDateTime(const CDateTime& time)
{
    const FILETIME utc = time.getFileTime();
    FILETIME local{};
    SYSTEMTIME t{};
    // The two conversions run in order, and the second is skipped when the first fails. Either
    // failure leads to the fallback, which fills all six fields printed below.
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) {
        // A time the zone rules cannot place is shown as it was given.
        t.wDay = static_cast<WORD>(time.day());
        t.wMonth = static_cast<WORD>(time.month());
        t.wYear = static_cast<WORD>(time.year());
        t.wHour = static_cast<WORD>(time.hour());
        t.wMinute = static_cast<WORD>(time.minute());
        t.wSecond = static_cast<WORD>(time.second());
    }
    char text[64];
    // Day first, with zero padding: 5 March 2024, 9:07:03 gives "05.03.2024 09:07:03".
    std::snprintf(text, sizeof text, "%.2d.%.2d.%.4d %.2d:%.2d:%.2d", int{t.wDay}, int{t.wMonth}, int{t.wYear},
                  int{t.wHour}, int{t.wMinute}, int{t.wSecond});
    return ToWide(text);
}

HRESULT GetCertificateDisplayName(PCCERT_CONTEXT cert, std::wstring& text)
{
    if (!cert)
        return E_FAIL;
    // The first call only measures. The length counts the terminating null, so 1 means an empty
    // name, which is reported as an error rather than as an empty text.
    const DWORD length = CertGetNameStringW(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (length == 0)
        return HResultFromLastError();
    if (length == 1)
        return E_INVALIDARG;
    std::vector<wchar_t> name(length);
    const DWORD copied = CertGetNameStringW(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name.data(), length);
    if (copied == 0)
        return HResultFromLastError();
    // The terminator is left out of the string. The caller's text is changed only here, so a
    // failure leaves it as it was.
    text.assign(name.data(), copied - 1);
    return S_OK;
}

}  // namespace Velkaro::PKI::OCSP::UI
