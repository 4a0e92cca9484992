/*
 * Keeps the Russian and English form of each window text in one table and returns one of them by
 * id and language. The value of a UiText is its index in the table, so the rows must stand in the
 * enum's order, and a compile-time check stops the build when they do not. Texts with %1 or %2
 * come back with these marks still in them, for the caller to fill.
 */
#include "ui_texts.h"

#include <array>

namespace Velkaro::PKI::OCSP::UI::View {

namespace {

struct Entry {
    // Not used by the lookup, which goes by position; it lets InOrder compare each row with its
    // place.
    UiText id;
    const char* russian;
    const char* english;
};

// In the order of UiText.
constexpr std::array kTexts{
    Entry{UiText::ShowLabel, "Показать:", "Show:"},
    Entry{UiText::ViewCertificate, "Показать сертификат...", "View certificate..."},
    Entry{UiText::CopyToFile, "Копировать в файл...", "Copy to file..."},
    Entry{UiText::CheckOnline, "Проверить в сети", "Check online"},
    Entry{UiText::OnlineChecked, "Проверено в сети", "Checked online"},
    Entry{UiText::ContentsTab, "Состав", "Contents"},
    Entry{UiText::Ok, "OK", "OK"},
    Entry{UiText::CertificateTitle, "Сертификат", "Certificate"},
    Entry{UiText::CertGeneralTab, "Состав", "Details"},
    Entry{UiText::CertPathTab, "Путь сертификации", "Certification path"},
    Entry{UiText::CertField, "Поле", "Field"},
    Entry{UiText::CertValue, "Значение", "Value"},
    Entry{UiText::CertVersion, "Версия", "Version"},
    Entry{UiText::CertSubject, "Субъект", "Subject"},
    Entry{UiText::CertIssuer, "Издатель", "Issuer"},
    Entry{UiText::CertValidFrom, "Действителен с", "Valid from"},
    Entry{UiText::CertValidTo, "Действителен по", "Valid to"},
    Entry{UiText::CertSerial, "Серийный номер", "Serial number"},
    Entry{UiText::CertSignatureAlgorithm, "Алгоритм подписи", "Signature algorithm"},
    Entry{UiText::CertPublicKey, "Открытый ключ", "Public key"},
    Entry{UiText::CertPublicKeyBits, "%1 (%2 бит)", "%1 (%2 bits)"},
    Entry{UiText::CertThumbprint, "Отпечаток SHA-1", "SHA-1 thumbprint"},
    Entry{UiText::CertCritical, "критическое", "critical"},
    Entry{UiText::CertStatus, "Состояние", "Status"},
    Entry{UiText::CertCheckRevocationOnline, "Проверить отзыв в сети", "Check revocation online"},
    Entry{UiText::Close, "Закрыть", "Close"},
    Entry{UiText::ChainOk, "Сертификат действителен", "This certificate is valid"},
    Entry{UiText::ChainRevoked, "Сертификат отозван", "The certificate is revoked"},
    Entry{UiText::ChainTime, "Вне срока действия", "Outside its validity period"},
    Entry{UiText::ChainSignature, "Подпись сертификата не верна", "The certificate's signature is not valid"},
    Entry{UiText::ChainUntrustedRoot, "Корневой сертификат не является доверенным", "The root is not trusted"},
    Entry{UiText::ChainPartial, "Издатель сертификата не найден", "The issuer was not found"},
    Entry{UiText::ChainRevocationUnknown, "Отзыв не проверен", "Revocation was not checked"},
    Entry{UiText::ChainRevocationOffline, "Отзыв не проверен: нет данных без сети",
          "Revocation was not checked: no data offline"},
    Entry{UiText::ChainUsage, "Не годится для этого применения", "Not valid for this use"},
    Entry{UiText::ChainOther, "Ошибка цепочки (0x%1)", "Chain error (0x%1)"},
    Entry{UiText::ChainNotBuilt, "Цепочку не удалось построить (0x%1)", "The chain could not be built (0x%1)"},
};

// Evaluated by the compiler. With ContentsTab (5) and Ok (6) swapped, row 5 would hold id 6 and
// the result is false.
constexpr bool InOrder()
{
    for (std::size_t i = 0; i < kTexts.size(); ++i)
        if (static_cast<std::size_t>(kTexts[i].id) != i) return false;
    // Catches rows missing at the end, which the loop cannot see: ChainNotBuilt is 36, so there
    // must be 37 rows. An enumerator added after it has to take its place here, or its missing row
    // goes unnoticed.
    return kTexts.size() == static_cast<std::size_t>(UiText::ChainNotBuilt) + 1;
}
static_assert(InOrder(), "kTexts lists every UiText in its order");

}  // namespace

QString Text(UiText text, unsigned languageId)
{
    // No range check: `text` must be one of the enumerators, for which InOrder has proved that a
    // row exists.
    const Entry& entry = kTexts[static_cast<std::size_t>(text)];
    // The literals are read as UTF-8, so the source must be compiled with that encoding for the
    // Cyrillic to survive.
    return QString::fromUtf8(languageId == 1049 ? entry.russian : entry.english);
}

}  // namespace Velkaro::PKI::OCSP::UI::View
