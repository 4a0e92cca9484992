/*
 * Shows one certificate in a dialog with two tabs, its fields and its chain. The constructor takes
 * its own references to the certificate and the extra store, builds the widgets, then fills the
 * field list once and builds the chain without going online. Selecting a field copies the full
 * value stored in its item to the text pane below. The online button builds the chain again with
 * revocation fetched, replacing the old tree. The free helpers turn raw certificate data and trust
 * bits into the texts both tabs show.
 */
#include "cert_viewer.h"

#include "ui_texts.h"

#include <quorvex/base/error.h>
#include <quorvex/platform/crypt_verify.h>
#include <quorvex/ui/PageModel.h>

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHeaderView>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstring>
#include <vector>

namespace Velkaro::PKI::OCSP::UI::View {

namespace {

QString Hex(const BYTE* bytes, DWORD length, const char* separator = " ")
{
    QString text;
    for (DWORD i = 0; i < length; ++i) {
        if (i) text += QLatin1String(separator);
        // Two digits per byte with a leading zero, in the order the bytes are stored: 0A and FF
        // give "0A FF".
        text += QStringLiteral("%1").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    return text;
}

QString NameText(const CERT_NAME_BLOB& name)
{
    // The reverse flag turns round the order of the name's parts from the order in which they are
    // encoded.
    const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    const DWORD length = CertNameToStrW(X509_ASN_ENCODING, &name, type, nullptr, 0);
    // The length includes the terminating null, so 1 or less means there is nothing to show and no
    // buffer is needed.
    if (length <= 1) return {};
    std::vector<wchar_t> text(length);
    CertNameToStrW(X509_ASN_ENCODING, &name, type, text.data(), length);
    return QString::fromWCharArray(text.data());
}

QString TimeText(const FILETIME& time)
{
    return QString::fromStdWString(FormatLocalDateTime(CDateTime(time)));
}

// The length of a DER element's content at `p` (tag already skipped);
// false when it runs past `end`.
bool ReadLength(const BYTE*& p, const BYTE* end, std::size_t& length)
{
    if (p >= end) return false;
    // A first byte below 0x80 is the length itself. Otherwise its low seven bits count the
    // big-endian length bytes that follow: 82 01 0A gives 0x010A, or 266.
    length = *p++;
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        // A count of zero would be the indefinite form, which DER does not allow. The limit of
        // four keeps the result within 32 bits, and the last test keeps the loop below from
        // reading past the end.
        if (count == 0 || count > 4 || static_cast<std::size_t>(end - p) < count) return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | *p++;
    }
    return length <= static_cast<std::size_t>(end - p);
}

// The size of the key in bits as people name it: the RSA modulus, the
// curve's order; 0 when it cannot be told.
unsigned KeyBits(const CERT_PUBLIC_KEY_INFO& key)
{
    const char* oid = key.Algorithm.pszObjId ? key.Algorithm.pszObjId : "";
    const BYTE* p = key.PublicKey.pbData;
    const BYTE* end = p + key.PublicKey.cbData;
    if (std::strcmp(oid, "1.2.840.113549.1.1.1") == 0) {
        std::size_t length = 0;
        // An RSA key is a SEQUENCE (0x30) whose first INTEGER (0x02) is the modulus. Each step
        // checks for the end before it reads the tag, and ReadLength leaves the pointer at the
        // content.
        if (p >= end || *p++ != 0x30 || !ReadLength(p, end, length)) return 0;
        if (p >= end || *p++ != 0x02 || !ReadLength(p, end, length)) return 0;
        // DER puts a zero byte in front of a positive number whose top bit is set. Without this
        // loop a 2048-bit modulus, stored in 257 bytes, would count as 2056 bits.
        while (length > 0 && *p == 0) {
            ++p;
            --length;
        }
        if (length == 0) return 0;
        unsigned bits = static_cast<unsigned>(length) * 8;
        // Takes off the unused high bits of the first byte: 256 bytes starting with 0x40 give 2048
        // - 1 = 2047. The loop ends because that byte is known not to be zero.
        for (BYTE top = *p; !(top & 0x80); top = static_cast<BYTE>(top << 1)) --bits;
        return bits;
    }
    if (std::strcmp(oid, "1.2.840.10045.2.1") == 0) {
        // The curve parameters are compared whole, tag and length included. The table comes before
        // the point-size rule because whole bytes cannot express a size such as 521.
        static const struct {
            std::vector<BYTE> curve;
            unsigned bits;
        } kCurves[] = {
            {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 256},
            {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 384},
            {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 521},
        };
        const CRYPT_OBJID_BLOB& params = key.Algorithm.Parameters;
        for (const auto& known : kCurves)
            if (params.cbData == known.curve.size() &&
                std::memcmp(params.pbData, known.curve.data(), known.curve.size()) == 0)
                return known.bits;
        // An uncompressed point: 04, then both coordinates.
        if (key.PublicKey.cbData > 1 && *p == 0x04) return (key.PublicKey.cbData - 1) / 2 * 8;
        return 0;
    }
    if (std::strcmp(oid, "1.3.101.112") == 0) return 256;
    if (std::strcmp(oid, "1.3.101.113") == 0) return 456;
    // For other algorithms the size is that of the whole key bit string, less the padding bits in
    // its last byte.
    return key.PublicKey.cbData * 8 - key.PublicKey.cUnusedBits;
}

// `chainError`: the chain's own bits, which say it is partial; the top
// element found is the one whose issuer is missing.
QString ElementStatus(const CERT_CHAIN_ELEMENT& element, DWORD chainError, bool last, unsigned language)
{
    // The chain's partial bit is merged into the last element alone; the elements below it have
    // their issuers in the chain.
    const DWORD error = element.TrustStatus.dwErrorStatus | (last ? chainError & CERT_TRUST_IS_PARTIAL_CHAIN : 0);
    // The order of the tests sets which problem is named, as one text is shown per element. One
    // that is both revoked and expired reads as revoked.
    if (error & CERT_TRUST_IS_REVOKED) return Text(UiText::ChainRevoked, language);
    if (error & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return Text(UiText::ChainSignature, language);
    if (error & CERT_TRUST_IS_NOT_TIME_VALID) return Text(UiText::ChainTime, language);
    if (error & CERT_TRUST_IS_UNTRUSTED_ROOT) return Text(UiText::ChainUntrustedRoot, language);
    if (last && (error & CERT_TRUST_IS_PARTIAL_CHAIN)) return Text(UiText::ChainPartial, language);
    if (error & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return Text(UiText::ChainUsage, language);
    if (error & CERT_TRUST_REVOCATION_STATUS_UNKNOWN)
        return Text((error & CERT_TRUST_IS_OFFLINE_REVOCATION) ? UiText::ChainRevocationOffline
                                                               : UiText::ChainRevocationUnknown,
                    language);
    // What is left is an error without a text of its own, so its bits are shown as eight hex
    // digits: 0x400 gives 00000400.
    const DWORD other = error & ~static_cast<DWORD>(CERT_TRUST_IS_PARTIAL_CHAIN);
    if (other) return Text(UiText::ChainOther, language).arg(other, 8, 16, QLatin1Char('0'));
    return Text(UiText::ChainOk, language);
}

}  // namespace

CCertificateDialog::CCertificateDialog(PCCERT_CONTEXT certificate, const QString& title, bool checkRevocation,
                                       unsigned languageId, QWidget* parent, HCERTSTORE additionalStore)
    : QDialog(parent),
      m_certificate(CertDuplicateCertificateContext(certificate)),
      m_additionalStore(additionalStore ? CertDuplicateStore(additionalStore) : nullptr),
      m_checkRevocation(checkRevocation),
      m_language(languageId)
{
    setObjectName(QStringLiteral("certificateViewer"));
    setWindowTitle(title.isEmpty() ? Text(UiText::CertificateTitle, m_language) : title);

    auto* tabs = new QTabWidget(this);
    auto* general = new QWidget(tabs);
    auto* generalLayout = new QVBoxLayout(general);
    m_details = new QTreeWidget(general);
    m_details->setObjectName(QStringLiteral("certificateFields"));
    m_details->setColumnCount(2);
    m_details->setHeaderLabels({Text(UiText::CertField, m_language), Text(UiText::CertValue, m_language)});
    m_details->setRootIsDecorated(false);
    m_details->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    auto* value = new QTextEdit(general);
    value->setObjectName(QStringLiteral("certificateValue"));
    value->setReadOnly(true);
    generalLayout->addWidget(m_details, 3);
    generalLayout->addWidget(value, 2);
    // The pane reads the full value from the item's data, since the column holds a shortened form.
    // The item is null when nothing is current, and the pane is then emptied.
    connect(m_details, &QTreeWidget::currentItemChanged, value, [value](QTreeWidgetItem* item) {
        value->setPlainText(item ? item->data(1, ::Qt::UserRole).toString() : QString());
    });
    tabs->addTab(general, Text(UiText::CertGeneralTab, m_language));

    auto* path = new QWidget(tabs);
    auto* pathLayout = new QVBoxLayout(path);
    m_chain = new QTreeWidget(path);
    m_chain->setObjectName(QStringLiteral("certificateChain"));
    m_chain->setColumnCount(2);
    m_chain->setHeaderLabels({Text(UiText::CertificateTitle, m_language), Text(UiText::CertStatus, m_language)});
    m_chain->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_online = new QPushButton(Text(UiText::CertCheckRevocationOnline, m_language), path);
    m_online->setObjectName(QStringLiteral("chainOnline"));
    // In a dialog, push buttons are auto-default. Turning that off keeps the Enter key from
    // starting an online check by accident.
    m_online->setAutoDefault(false);
    connect(m_online, &QPushButton::clicked, this, [this] { ShowChain(true); });
    pathLayout->addWidget(m_chain);
    pathLayout->addWidget(m_online, 0, ::Qt::AlignRight);
    tabs->addTab(path, Text(UiText::CertPathTab, m_language));

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(Text(UiText::Close, m_language), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addWidget(buttons);
    resize(560, 480);

    // Both calls need the tree widgets created above. The first chain is built from what is held
    // or cached, so opening the dialog does not fetch revocation data.
    FillDetails();
    ShowChain(false);
}

CCertificateDialog::~CCertificateDialog() = default;

void CCertificateDialog::FillDetails()
{
    const CERT_INFO& info = *m_certificate->pCertInfo;
    auto add = [this](const QString& field, const QString& shortValue, const QString& fullValue, bool fixedPitch) {
        // The column shows the short value on one line, while the full value goes into the item's
        // data for the pane to read.
        auto* item = new QTreeWidgetItem(m_details, {field, QString(shortValue).replace(QLatin1Char('\n'), QStringLiteral(", "))});
        item->setData(1, ::Qt::UserRole, fullValue);
        if (fixedPitch) item->setFont(1, QFontDatabase::systemFont(QFontDatabase::FixedFont));
    };
    auto addText = [&](UiText field, const QString& text, bool fixedPitch = false) {
        add(Text(field, m_language), text, text, fixedPitch);
    };
    // The stored version counts from zero, so 2 is shown as V3.
    addText(UiText::CertVersion, QStringLiteral("V%1").arg(info.dwVersion + 1));
    addText(UiText::CertSerial, Hex(info.SerialNumber.pbData, info.SerialNumber.cbData), true);
    addText(UiText::CertSignatureAlgorithm,
            QString::fromStdWString(GetOidDisplayName(info.SignatureAlgorithm.pszObjId)));
    addText(UiText::CertIssuer, NameText(info.Issuer));
    addText(UiText::CertValidFrom, TimeText(info.NotBefore));
    addText(UiText::CertValidTo, TimeText(info.NotAfter));
    addText(UiText::CertSubject, NameText(info.Subject));
    const QString algorithm =
        QString::fromStdWString(GetOidDisplayName(info.SubjectPublicKeyInfo.Algorithm.pszObjId));
    const unsigned bits = KeyBits(info.SubjectPublicKeyInfo);
    // The one row whose two values differ: the column names the algorithm, with the size when
    // KeyBits found one, and the pane gets the key bytes.
    add(Text(UiText::CertPublicKey, m_language),
        bits ? Text(UiText::CertPublicKeyBits, m_language).arg(algorithm).arg(bits) : algorithm,
        Hex(info.SubjectPublicKeyInfo.PublicKey.pbData, info.SubjectPublicKeyInfo.PublicKey.cbData), false);
    for (DWORD i = 0; i < info.cExtension; ++i) {
        const CERT_EXTENSION& extension = info.rgExtension[i];
        QString name = QString::fromStdWString(GetOidDisplayName(extension.pszObjId));
        if (extension.fCritical) name += QStringLiteral(" (") + Text(UiText::CertCritical, m_language) + QLatin1Char(')');
        const QString hex = Hex(extension.Value.pbData, extension.Value.cbData);
        add(name, hex, hex, true);
    }
    BYTE hash[20];
    // The length goes in as the buffer's size and comes back as the bytes written; SHA-1 fills all
    // 20. If the hash cannot be had, the row is left out.
    DWORD hashLength = sizeof hash;
    if (CertGetCertificateContextProperty(m_certificate.get(), CERT_SHA1_HASH_PROP_ID, hash, &hashLength))
        addText(UiText::CertThumbprint, Hex(hash, hashLength), true);
}

void CCertificateDialog::ShowChain(bool online)
{
    m_chain->clear();
    DWORD flags = 0;
    // An online check judges revocation even if the caller did not ask for it at the start. The
    // offline form differs by the cache flag, which stops fetching. With neither, the flags stay
    // zero and revocation is not judged.
    if (online)
        flags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    else if (m_checkRevocation)
        flags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!CertGetCertificateChain(nullptr, m_certificate.get(), nullptr, m_additionalStore.get(), nullptr, flags,
                                 nullptr, &built)) {
        // The error is read at once, before other calls can change the thread's last error.
        // Returning here leaves the online button enabled, so the user can try again.
        const auto hr = static_cast<DWORD>(HResultFromLastError());
        new QTreeWidgetItem(m_chain, QStringList{QString(), Text(UiText::ChainNotBuilt, m_language).arg(hr, 8, 16, QLatin1Char('0'))});
        return;
    }
    // Takes ownership at once, so the context is released on each way out below.
    const UniqueChainContext chain(built);
    if (chain->cChain == 0) return;
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    // The root at the top, the certificate itself innermost.
    QTreeWidgetItem* parent = nullptr;
    // Element 0 is the certificate itself and the last is the top of the chain, so the walk runs
    // backwards. The test comes before the decrement, which suits an unsigned index: three
    // elements give 2, 1, 0.
    for (DWORD i = simple.cElement; i-- > 0;) {
        const CERT_CHAIN_ELEMENT& element = *simple.rgpElement[i];
        std::wstring name;
        GetCertificateDisplayName(element.pCertContext, name);
        const QStringList columns{QString::fromStdWString(name),
                                  ElementStatus(element, simple.TrustStatus.dwErrorStatus, i + 1 == simple.cElement, m_language)};
        // The first element goes into the tree itself and each later one under the element before
        // it, which gives the nesting.
        parent = parent ? new QTreeWidgetItem(parent, columns) : new QTreeWidgetItem(m_chain, columns);
        // Keeps the element's own error bits, without the partial bit that ElementStatus may have
        // merged in from the chain.
        parent->setData(0, ::Qt::UserRole, QVariant::fromValue<qulonglong>(element.TrustStatus.dwErrorStatus));
    }
    m_chain->expandAll();
    if (online) m_online->setEnabled(false);
}

}  // namespace Velkaro::PKI::OCSP::UI::View
