// What the page model's files share: the numbers of the texts the pages add
// to their table, and small text helpers.
#pragma once

#include <quorvex/msg/asn1.h>
#include <quorvex/ui/PageModel.h>

#include <string>

namespace Velkaro::PKI::OCSP::UI::Detail {

// Texts of our own, after the numbers the pages have always used.
inline constexpr unsigned kTextRevocationUncheckedOffline = 300;

// `number`'s text with its "%d" replaced by `n`.
std::wstring FormatNumbered(unsigned number, long n, unsigned languageId);
// The display form of bytes: upper-case hexadecimal pairs separated by
// blanks ("0A 1B FF").
std::wstring HexDisplayText(ASN1::CBytes bytes);
// A row tag: the value's index (its low 16 bits) and the font bit.
std::uintptr_t ValueTag(std::size_t index, bool fixedPitch) noexcept;

}  // namespace Velkaro::PKI::OCSP::UI::Detail
