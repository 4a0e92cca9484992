// The viewer's own certificate dialog: the certificate's fields, its
// extensions, its SHA-1 thumbprint and its chain with each element's
// status. The chain is built with revocation judged from held and cached
// CRLs only, unless the user asks for it to be checked online.
#pragma once

#include <quorvex/platform/crypt.h>
#include <quorvex/platform/owners.h>

#include <QDialog>
#include <QString>

class QTreeWidget;
class QPushButton;

namespace Velkaro::PKI::OCSP::UI::View {

class CCertificateDialog final : public QDialog {
    Q_OBJECT
public:
    // `title` empty: "Сертификат" / "Certificate". `checkRevocation`: the
    // chain's revocation is judged (offline at first). The dialog keeps its
    // own reference to the certificate. `additionalStore` (may be null):
    // where issuers are looked for besides the system's stores (the
    // message's certificates); the dialog keeps its own reference.
    CCertificateDialog(PCCERT_CONTEXT certificate, const QString& title, bool checkRevocation, unsigned languageId,
                       QWidget* parent = nullptr, HCERTSTORE additionalStore = nullptr);
    ~CCertificateDialog() override;

    // Builds the chain again, fetching CRLs when `online`.
    void ShowChain(bool online);

private:
    void FillDetails();

    UniqueCertContext m_certificate;
    UniqueCertStore m_additionalStore;
    bool m_checkRevocation;
    unsigned m_language;
    QTreeWidget* m_details = nullptr;
    QTreeWidget* m_chain = nullptr;
    QPushButton* m_online = nullptr;
};

}  // namespace Velkaro::PKI::OCSP::UI::View
