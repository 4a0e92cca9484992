// The page of an OCSP response, with the verdicts on its signature, its
// responder and each single response.
#include "ui/model/page_internal.h"

#include <quorvex/ErrorText.h>
#include <quorvex/base/error.h>

#include "platform/http/fetch.h"

#include <optional>

namespace Velkaro::PKI::OCSP::UI {
namespace {

// Shows an OCSP response as rows and judges it on the way. The constructor decodes the bytes into
// pageResponse, which does the verifying, and pageBasicResponse, which supplies the fields shown.
// JudgeResponder checks the signature and then the responder's chain, leaving its result in
// responderCertificateChecked and m_responderVerdict. FillGroups reads both when it words the
// verdict of each single response, so the responder has to be judged before the singles are
// filled. Switching between online and offline makes the next filling judge again.
constexpr const char* kBasicResponseOid = "1.3.6.1.5.5.7.48.1.1";

// The switch runs on the plain number, so a value without a text of its own, such as 4 or 7, gets
// the general "Error" of text 211.
unsigned StatusText(ResponseStatus status) noexcept
{
    switch (static_cast<DWORD>(status)) {
    case 0: return 261;
    case 1: return 262;
    case 2: return 263;
    case 3: return 264;
    case 5: return 265;
    case 6: return 266;
    case 8: return 267;
    default: return 211;
    }
}

bool Successful(ResponseStatus status) noexcept { return status == ResponseStatus::successful; }

}  // namespace

// Accepts both a full OCSP response and a bare basic response. The full form is tried first, and a
// decoding failure there is taken as the sign of the bare form; if that cannot be decoded either,
// the exception leaves the constructor.
COCSPResponsePropPageContent::COCSPResponsePropPageContent(const CBlob& bytes, unsigned languageId)
    : CPropPageContent(languageId), pageResponseBytes(bytes)
{
    pageResponse.Import(pageResponseBytes.pbData(), pageResponseBytes.cbData(), nullptr);

    const ASN1::CBuffer buffer = ASN1::MakeBuffer(pageResponseBytes.span());
    const CBytes all(buffer->data(), buffer->size());
    CResponseMessage message;
    bool wrapped = true;
    try {
        message.decode(buffer, all);
    } catch (const CAtlException&) {
        wrapped = false;
    }
    // A full response without a body is accepted only with an unsuccessful status, and
    // pageBasicResponse then stays undecoded. Claiming success without a body is an error.
    if (!wrapped)
        pageBasicResponse.decode(buffer, all);
    else if (const CBytes* response = message.get_response())
        pageBasicResponse.decode(message.get_buffer(), *response);
    else if (Successful(message.get_responseStatus()))
        ThrowHResult(CRYPT_E_ASN1_INTERNAL);
}

COCSPResponsePropPageContent::~COCSPResponsePropPageContent() = default;

// Takes its own reference to each store and skips null handles. The new list is finished before it
// replaces the old one, so a failed allocation leaves m_stores as it was.
void COCSPResponsePropPageContent::put_Stores(const std::vector<HCERTSTORE>& stores)
{
    std::vector<UniqueCertStore> kept;
    kept.reserve(stores.size());
    for (HCERTSTORE store : stores)
        if (store)
            kept.emplace_back(CertDuplicateStore(store));
    m_stores = std::move(kept);
}

// Only notes the change; the judging waits for the next FillGroups. The mark is not taken back if
// the mode returns to its former value before that.
void COCSPResponsePropPageContent::put_Online(bool online)
{
    if (online != m_online)
        m_judgeAgain = true;
    m_online = online;
}

const CDllList<PCCERT_CONTEXT>* COCSPResponsePropPageContent::MessageCertificates() const
{
    return pageResponse.get_Certificates();
}

// The handles are lent, not duplicated: m_stores still owns them, so they hold only until
// put_Stores replaces the list.
std::vector<HCERTSTORE> COCSPResponsePropPageContent::ExtraStores() const
{
    std::vector<HCERTSTORE> stores;
    for (const UniqueCertStore& store : m_stores)
        stores.push_back(store.get());
    return stores;
}

bool COCSPResponsePropPageContent::IsGroupIcon(FieldIcon icon) const
{
    return icon == FieldIcon::IconResponseGroupDoubtful || icon == FieldIcon::IconResponseGroupBad ||
           icon == FieldIcon::IconResponseGroupGood;
}

// Goes from the cheap questions to the costly one: is there a responder certificate, does the
// signature verify, is the certificate itself accepted. The first failure decides the status text,
// and the icon stays invalid unless all three succeed.
void COCSPResponsePropPageContent::JudgeResponder(std::wstring& status, FieldIcon& icon)
{
    const unsigned language = Language();
    // Reset first, so an early return does not leave the verdict of an earlier judgement behind.
    m_revocationUndecided = false;
    m_responderVerdict = 0;
    icon = FieldIcon::IconSignatureInvalid;

    std::vector<HCERTSTORE> stores;
    for (const UniqueCertStore& store : m_stores)
        stores.push_back(store.get());
    HCERTSTORE* storeList = stores.empty() ? nullptr : stores.data();
    const auto storeCount = static_cast<DWORD>(stores.size());

    PCCERT_CONTEXT found = pageResponse.get_OCSPCertificate(storeList, storeCount);
    if (!found) {
        status = PageText(231, language);
        return;
    }
    pageResponderCertificate.reset(CertDuplicateCertificateContext(found));
    if (pageResponse.Verify(nullptr, nullptr) != 0) {
        status = PageText(230, language);
        return;
    }

    // Offline, the responder's chain is judged from held and cached CRLs
    // only: the distribution points are the message author's choice, and
    // merely opening the message must not reach them.
    unsigned refused = 0;
    int r = 0;
    {
        // Filled only when offline; its lifetime limits the offline route to the one
        // VerifyCertificate call in this block.
        std::optional<Http::FetchRouteScope> offline;
        if (!m_online) {
            Http::FetchRoute route;
            // Starts from the route already in force, so that its other settings carry over and
            // only the two fields below differ.
            if (const Http::FetchRoute* outer = Http::CurrentFetchRoute())
                route = *outer;
            route.offline = true;
            route.refusedFetches = &refused;
            offline.emplace(std::move(route));
        }
        r = pageResponse.VerifyCertificate(nullptr, false, storeList, storeCount);
    }
    // Says that the chain was examined, not that it was accepted; the outcome is in
    // m_responderVerdict, where 0 means accepted.
    responderCertificateChecked = true;
    m_responderVerdict = r;
    if (r == 0) {
        status = PageText(229, language);
        icon = FieldIcon::IconSignatureValid;
        return;
    }
    // Both conditions are needed: a fetch was refused and the result is one of the two codes for
    // missing revocation information. A chain that failed for another reason, such as a revoked
    // certificate, keeps that as its plain verdict even if a fetch was refused.
    m_revocationUndecided =
        refused != 0 && (r == CRYPT_E_REVOCATION_OFFLINE || r == CRYPT_E_NO_REVOCATION_CHECK);
    // The signature did verify here, so the text says so and adds the reason in brackets.
    // Undecided offline, it reads "Valid, but the certificate is not correct (...); revocation not
    // checked offline".
    status = PageText(274, language);
    status += L" (";
    status += GetErrorText(r, language);
    status += L")";
    if (m_revocationUndecided) {
        status += L"; ";
        status += PageText(Detail::kTextRevocationUncheckedOffline, language);
    }
}

// Adds the groups the filter asks for: properties with the signature, single responses,
// extensions, certificates. The order matters beyond display, since judging the signature sets
// what the singles read.
void COCSPResponsePropPageContent::FillGroups()
{
    const unsigned language = Language();
    const bool all = filter == PageFilter::All;
    const bool withProperties = all || filter == PageFilter::PropertiesOnly;

    if (m_judgeAgain) {
        // The new mode judges a response decoded anew, so that nothing the
        // other mode found is read again; a filling of the singles alone
        // judges the responder too, for the authorization their verdicts
        // read.
        m_judgeAgain = false;
        responderCertificateChecked = false;
        pageResponse.Import(pageResponseBytes.pbData(), pageResponseBytes.cbData(), nullptr);
        // When the properties are shown, the judging happens further down with the signature row,
        // so it is done here only for the other filters. The text and icon are dropped; the
        // members set by JudgeResponder are what counts.
        if (!withProperties && Successful(pageResponse.get_Status()) &&
            pageBasicResponse.get_signatureAlgorithm().get_algorithm()[0] != '\0') {
            std::wstring status;
            FieldIcon icon = FieldIcon::IconSignatureInvalid;
            JudgeResponder(status, icon);
        }
    }

    const ResponseStatus status = pageResponse.get_Status();
    // An unsuccessful response has just its status to show. Returning here also keeps the code
    // below from reading pageBasicResponse, which may never have been decoded.
    if (!Successful(status)) {
        AddFieldRow(fieldTree, rowValues, 235, StatusText(status), kNoRow, false, language);
        filterComboEnabled = false;
        return;
    }

    if (withProperties) {
        AddFieldRow(fieldTree, rowValues, 235, 261u, kNoRow, false, language);
        AddFieldRow(fieldTree, rowValues, 260, GetOidDisplayName(kBasicResponseOid), kNoRow, false, language);
        AddFieldRow(fieldTree, rowValues, 207, Detail::VersionText(pageBasicResponse.get_version()), kNoRow, false,
                    language);
        const CResponderID& responder = pageBasicResponse.get_responderID();
        // A responder is named either by an X.500 name or by a key hash; the latter is shown in
        // hex.
        if (responder.get_type() == CResponderID::byName)
            AddFieldRow(fieldTree, rowValues, 240, ASN1::CName(responder.get_value()).toString(), kNoRow, false,
                        language);
        else
            AddHexFieldRow(fieldTree, rowValues, 240, CBlob(responder.get_value()), kNoRow, language);
        AddFieldRow(fieldTree, rowValues, 259, FormatLocalDateTime(pageBasicResponse.get_producedAt()), kNoRow,
                    false, language);

        const char* algorithm = pageBasicResponse.get_signatureAlgorithm().get_algorithm();
        // An empty algorithm identifier means there is no signature to show, so the responder is
        // not judged either.
        if (algorithm[0] != '\0') {
            AddFieldRow(fieldTree, rowValues, 233, GetOidDisplayName(algorithm), kNoRow, false, language);
            std::wstring verdict;
            FieldIcon icon = FieldIcon::IconSignatureInvalid;
            JudgeResponder(verdict, icon);
            std::wstring text = PageText(232, language);
            text += L": ";
            text += verdict;
            Detail::InsertRowWithValue(fieldTree, rowValues, kNoRow, std::move(text),
                                       Detail::HexDisplayText(pageBasicResponse.get_signature()), icon, true, false);
        }
    }

    if (all || filter == PageFilter::Singles) {
        std::wstring groupText =
            Detail::FormatNumbered(268, static_cast<long>(pageResponse.get_SRNumber()), language);
        const RowHandle group = Detail::InsertRowWithValue(fieldTree, rowValues, kNoRow, groupText, groupText,
                                                           FieldIcon::IconResponseGroupDoubtful, false, true);
        // Starts at good and can only get worse: doubtful replaces good, and bad replaces both.
        // Answers of good, unknown and revoked end as bad in whatever order they come; an empty
        // list stays good.
        FieldIcon groupIcon = FieldIcon::IconResponseGroupGood;
        // Authorized by a certificate that was refused (an untrusted root, a
        // revoked or unjudged chain), an answer is not verified: its row says
        // why and shows doubt.
        const std::wstring refusedResponder = responderCertificateChecked && m_responderVerdict != 0
                                                  ? GetErrorText(m_responderVerdict, language)
                                                  : std::wstring();
        // Counts from zero for VerifySR and, once raised, serves as the number shown: the answer
        // at index 0 becomes "Response #1".
        DWORD index = 0;
        for (const CSingleResponse& single : pageBasicResponse.get_responses()) {
            bool notJudged = true;
            // The out argument is passed only while the responder's chain has not been examined.
            // Its value is not read here; the choice of text below rests on
            // responderCertificateChecked.
            const int r = pageResponse.VerifySR(index, nullptr, responderCertificateChecked ? nullptr : &notJudged);
            ++index;
            std::wstring verdict;
            // The answer's own error comes first, then an unexamined responder, then a refused
            // one. An empty verdict means that nothing stands against the answer.
            if (r != 0)
                verdict = GetErrorText(r, language);
            else if (!responderCertificateChecked)
                verdict = PageText(275, language);
            else
                verdict = refusedResponder;

            const CCertStatus& certStatus = single.get_certStatus();
            std::wstring statusText;
            switch (certStatus.get_type()) {
            case CCertStatus::good:
                statusText = PageText(225, language);
                break;
            case CCertStatus::revoked:
                statusText = PageText(234, language);
                // Time and reason are both optional, and the reason appears only along with a
                // time. It is written as its number, so a key compromise ends in ", 1)".
                if (const CDateTime* when = certStatus.get_revocationTime()) {
                    statusText += L" (";
                    statusText += FormatLocalDateTime(*when);
                    if (const ASN1::CrlReason* reason = certStatus.get_revocationReason()) {
                        statusText += L", ";
                        statusText += std::to_wstring(static_cast<DWORD>(*reason));
                    }
                    statusText += L")";
                }
                break;
            default:
                statusText = PageText(226, language);
                break;
            }

            FieldIcon icon = FieldIcon::IconResponseGood;
            // Tested before doubt, so a revoked certificate counts as bad even when the answer
            // itself verified.
            if (r != 0 || certStatus.get_type() == CCertStatus::revoked) {
                icon = FieldIcon::IconResponseBad;
                groupIcon = FieldIcon::IconResponseGroupBad;
            } else if (certStatus.get_type() == CCertStatus::unknown || !verdict.empty()) {
                icon = FieldIcon::IconResponseDoubtful;
                if (groupIcon != FieldIcon::IconResponseGroupBad)
                    groupIcon = FieldIcon::IconResponseGroupDoubtful;
            }

            std::wstring text = Detail::FormatNumbered(272, static_cast<long>(index), language);
            if (!verdict.empty()) {
                text += L": ";
                text += verdict;
            }
            const RowHandle row = Detail::InsertRowWithValue(fieldTree, rowValues, group, text, text, icon, false, false);

            AddFieldRow(fieldTree, rowValues, 273, statusText, row, false, language);
            AddFieldRow(fieldTree, rowValues, 236, FormatLocalDateTime(single.get_thisUpdate()), row, false, language);
            if (const CDateTime* next = single.get_nextUpdate())
                AddFieldRow(fieldTree, rowValues, 239, FormatLocalDateTime(*next), row, false, language);
            if (const CCertID* id = single.get_reqCert().get_certID())
                Detail::AddCertIDRows(fieldTree, rowValues, *id, row, language);
            AddExtensionRows(fieldTree, single.get_singleExtensions(), rowValues, false, row);
        }
        // The group row had to exist before its children, so it was inserted with a provisional
        // icon and gets the final one now.
        fieldTree.SetIcon(group, groupIcon);
    }

    // Unlike the extensions of a single response, which are all listed, these can be narrowed to
    // the critical ones.
    if (all || filter == PageFilter::ExtensionsOnly || filter == PageFilter::CriticalExtensionsOnly)
        AddExtensionRows(fieldTree, pageBasicResponse.get_responseExtensions(), rowValues,
                         filter == PageFilter::CriticalExtensionsOnly, kNoRow);

    // Without certificates in the response the pointer can be null, and the group then adds no
    // rows.
    if (all || filter == PageFilter::Certificates)
        if (const CDllList<PCCERT_CONTEXT>* certificates = pageResponse.get_Certificates())
            AddCertificateRows(fieldTree, *certificates);
}

}  // namespace Velkaro::PKI::OCSP::UI
