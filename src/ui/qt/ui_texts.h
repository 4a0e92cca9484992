// Texts of the windows that the page model's text table does not hold: the
// controls' own labels, the sheet's tab, the certificate viewer. Russian
// and English, by the page's language (1049 or 1033).
#pragma once

#include <QString>

namespace Velkaro::PKI::OCSP::UI::View {

enum class UiText {
    ShowLabel,
    ViewCertificate,
    CopyToFile,
    CheckOnline,
    OnlineChecked,
    ContentsTab,
    Ok,
    CertificateTitle,
    CertGeneralTab,
    CertPathTab,
    CertField,
    CertValue,
    CertVersion,
    CertSubject,
    CertIssuer,
    CertValidFrom,
    CertValidTo,
    CertSerial,
    CertSignatureAlgorithm,
    CertPublicKey,
    CertPublicKeyBits,
    CertThumbprint,
    CertCritical,
    CertStatus,
    CertCheckRevocationOnline,
    Close,
    ChainOk,
    ChainRevoked,
    ChainTime,
    ChainSignature,
    ChainUntrustedRoot,
    ChainPartial,
    ChainRevocationUnknown,
    ChainRevocationOffline,
    ChainUsage,
    ChainOther,
    ChainNotBuilt,
};

// The text in `languageId` (1049 Russian, anything else English).
QString Text(UiText text, unsigned languageId);

}  // namespace Velkaro::PKI::OCSP::UI::View
