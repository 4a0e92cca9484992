// What the page model's files share: the numbers of the texts the pages add
// to their table, and small text helpers.
#pragma once

#include <quorvex/msg/asn1.h>
#include <quorvex/msg/ocsp.h>
#include <quorvex/ui/PageModel.h>

#include <string>
#include <vector>

namespace Velkaro::PKI::OCSP::UI::Detail {

// Texts of our own, after the numbers the pages have always used.
inline constexpr unsigned kTextRevocationUncheckedOffline = 300;

// `number`'s text with its "%d" replaced by `n`.
std::wstring FormatNumbered(unsigned number, long n, unsigned languageId);
// The display form of bytes, as CBlob::writeToHexString(1) writes it
// ("0A 1B FF"), widened.
std::wstring HexDisplayText(ASN1::CBytes bytes);
// A row tag: the value's index (its low 16 bits) and the font bit.
std::uintptr_t ValueTag(std::size_t index, bool fixedPitch) noexcept;
// "V1", "V2" and "V?" for message versions 0, 1 and any other.
const wchar_t* VersionText(DWORD version) noexcept;
// A row of its own text whose value (in `values`) is `value`: group rows,
// single items (their text again) and signature rows (the signature).
RowHandle InsertRowWithValue(CFieldTree& tree, std::vector<std::wstring>& values, RowHandle parent,
                             std::wstring text, std::wstring value, FieldIcon icon, bool fixedPitch, bool expanded);
// The rows of a CertID under `parent`: serial number, hash algorithm,
// issuer name hash, issuer key hash.
void AddCertIDRows(CFieldTree& tree, std::vector<std::wstring>& values, const CCertID& id, RowHandle parent,
                   unsigned languageId);

}  // namespace Velkaro::PKI::OCSP::UI::Detail
