// The page of an OCSP request.
#include "ui/model/page_internal.h"

#include <quorvex/base/error.h>

namespace Velkaro::PKI::OCSP::UI {
// Shows an OCSP request as rows of the tree. The bytes are read twice: pageRequest finds the
// signer, verifies the signature and gives the certificates, while pageRequestMessage gives the
// decoded fields, the list of single requests and the extensions. FillGroups adds the groups the
// filter asks for, in a fixed order: properties with the signature, single requests, extensions,
// certificates. Bytes that cannot be read make the constructor fail, not the filling.
COCSPRequestPropPageContent::COCSPRequestPropPageContent(const CBlob& bytes, unsigned languageId)
    : CPropPageContent(languageId)
{
    pageRequest.Import(bytes.pbData(), bytes.cbData());
    pageRequestMessage.decode(bytes.span());
}

COCSPRequestPropPageContent::~COCSPRequestPropPageContent() = default;

// Encodes the decoded message again instead of keeping the bytes that came in.
CBlob COCSPRequestPropPageContent::SaveBytes() const { return pageRequestMessage.encode(); }

bool COCSPRequestPropPageContent::IsGroupIcon(FieldIcon icon) const { return icon == FieldIcon::IconRequestGroup; }

void COCSPRequestPropPageContent::FillGroups()
{
    const unsigned language = Language();
    const bool all = filter == PageFilter::All;

    if (all || filter == PageFilter::PropertiesOnly) {
        AddFieldRow(fieldTree, rowValues, 207, Detail::VersionText(pageRequestMessage.get_version()), kNoRow, false, language);
        // The requestor is optional. A name of another kind throws, which FillTree turns into
        // fillError; by then only the version row has been added.
        if (const CBytes* name = pageRequestMessage.get_requestorName())
            AddFieldRow(fieldTree, rowValues, 216, ASN1::CName(*name).toString(), kNoRow, false, language);
        else if (pageRequestMessage.get_requestorGeneralName())
            ThrowHResult(CRYPT_E_ASN1_BADTAG);  // a requestor named otherwise than by an X.500 name

        const ASN1::CAlgorithmIdentifierEx* algorithm = pageRequestMessage.get_signatureAlgorithm();
        const CBytes* signature = pageRequestMessage.get_signature();
        // An unsigned request gets neither the algorithm row nor the signature row.
        if (algorithm && signature) {
            AddFieldRow(fieldTree, rowValues, 233, GetOidDisplayName(algorithm->get_algorithm()), kNoRow, false,
                        language);
            // These defaults stand when no signer certificate is found: text 231 with the icon of
            // an invalid signature.
            unsigned status = 231;
            FieldIcon icon = FieldIcon::IconSignatureInvalid;
            if (PCCERT_CONTEXT signer = pageRequest.get_RequestorCertificate(nullptr, 0)) {
                // Holds its own reference to the signer's certificate, which is then the one
                // verified against.
                pageSignerCertificate.reset(CertDuplicateCertificateContext(signer));
                const bool valid = pageRequest.Verify(pageSignerCertificate.get(), nullptr, true) == 0;
                status = valid ? 229 : 230;
                icon = valid ? FieldIcon::IconSignatureValid : FieldIcon::IconSignatureInvalid;
            }
            std::wstring text = PageText(232, language);
            text += L": ";
            text += PageText(status, language);
            // The row's text is the verdict, its value the signature in hex, shown in fixed pitch.
            Detail::InsertRowWithValue(fieldTree, rowValues, kNoRow, std::move(text), Detail::HexDisplayText(*signature),
                                       icon, true, false);
        }
    }

    if (all || filter == PageFilter::Singles) {
        std::wstring groupText = Detail::FormatNumbered(224, static_cast<long>(pageRequest.get_SRNumber()), language);
        const RowHandle group = Detail::InsertRowWithValue(fieldTree, rowValues, kNoRow, groupText, groupText,
                                                           FieldIcon::IconRequestGroup, false, true);
        long k = 0;
        for (const CSingleRequest& single : pageRequestMessage.get_requestList()) {
            // Counted up before use, so the first row reads "Request #1".
            std::wstring text = Detail::FormatNumbered(271, ++k, language);
            const RowHandle row =
                Detail::InsertRowWithValue(fieldTree, rowValues, group, text, text, FieldIcon::IconRequest, false, false);
            if (const CCertID* id = single.get_reqCert().get_certID())
                Detail::AddCertIDRows(fieldTree, rowValues, *id, row, language);
            // Passes false, so a single request shows its extensions whether critical or not.
            AddExtensionRows(fieldTree, single.get_singleRequestExtensions(), rowValues, false, row);
        }
    }

    // One call serves three filters; only the critical choice narrows the rows.
    if (all || filter == PageFilter::ExtensionsOnly || filter == PageFilter::CriticalExtensionsOnly)
        AddExtensionRows(fieldTree, pageRequestMessage.get_requestExtensions(), rowValues,
                         filter == PageFilter::CriticalExtensionsOnly, kNoRow);

    if (all || filter == PageFilter::Certificates)
        if (const CDllList<PCCERT_CONTEXT>* certificates = pageRequest.get_Certificates())
            AddCertificateRows(fieldTree, *certificates);
}

const CDllList<PCCERT_CONTEXT>* COCSPRequestPropPageContent::MessageCertificates() const
{
    return pageRequest.get_Certificates();
}

}  // namespace Velkaro::PKI::OCSP::UI
