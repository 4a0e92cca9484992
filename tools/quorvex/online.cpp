/*
 * Sends a certificate status request, keeps and judges what comes back, and turns the result into
 * text lines or JSON and an exit status. SendAndJudge runs the exchange; during it
 * CheckHandler::OnResponse copies the response's details into a SeenResponse before the verifier
 * gives its verdict, so they survive a rejection. Describe then merges that snapshot, the verdict
 * and the request's transport data into an Outcome. Report prints the outcomes and takes the exit
 * status from the one DecidingOutcome picks, unless the caller supplies an overall one. The steps
 * depend on each other in that order.
 */
#include "online.h"

#include "build_options.h"

#include <quorvex/ErrorText.h>
#include <quorvex/ResultCodes.h>
#include <quorvex/base/error.h>

#include "ToolSupport.h"

#include <algorithm>
#include <cstdio>

namespace quorvex::cli {

using namespace Velkaro;
using Velkaro::ASN1::CBytes;
using Velkaro::PKI::OCSP::CCertID;
using Velkaro::PKI::OCSP::CCertStatus;
using Velkaro::PKI::OCSP::ResponseStatus;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

namespace {

// The fields are zero-padded, so 7 March 2024, 9:05 gives "2024-03-07T09:05:00Z", 20 characters
// that fit the buffer. The Z is appended without any conversion, so the time passed in has to be
// UTC already.
std::string IsoTime(const CDateTime& t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year(), t.month(), t.day(), t.hour(),
                  t.minute(), t.second());
    return text;
}

// Writes no comma: the callers place the separators, here and in JsonOptional.
void JsonField(std::string& out, const char* name, std::string_view value)
{
    out += QuoteJson(name);
    out += ':';
    out += QuoteJson(value);
}

// An absent text is null.
void JsonOptional(std::string& out, const char* name, const std::string& value)
{
    out += QuoteJson(name);
    out += ':';
    out += value.empty() ? "null" : QuoteJson(value);
}

// Keeps leading zero octets (0x0A gives "0A", 0x00 gives "00"), as hashes and thumbprints need
// their full length. SerialHex is the variant that drops them.
std::string Hex(CBytes bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (const unsigned char b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// The buffer holds 511 characters and the terminator. It starts zeroed, so a conversion that
// writes nothing yields an empty text. Control characters are escaped because the name comes from
// a certificate and ends up on the terminal.
std::string NameText(const CERT_NAME_BLOB& name)
{
    wchar_t text[512] = {};
    CertNameToStrW(X509_ASN_ENCODING, &name, CERT_X500_NAME_STR, text, 512);
    return EscapeControls(tool::ToUtf8(text));
}

std::string VerdictText(HRESULT hr) { return tool::ToUtf8(GetErrorText(hr)); }

// The verdict fields of the JSON object, for one outcome.
void JsonVerdict(std::string& out, const Outcome& o)
{
    JsonField(out, "verdict", FormatResultCode(o.verdict));
    out += ',';
    JsonField(out, "verdictText", VerdictText(o.verdict));
    out += ",\"httpStatus\":" + (o.httpStatus ? std::to_string(*o.httpStatus) : std::string("null")) + ",";
    if (o.responder.empty())
        out += "\"responder\":null";
    else
        JsonField(out, "responder", tool::ToUtf8(o.responder));
}

}  // namespace

// Works in two passes over the request's certificates: the first adds one Single for each, in
// request order, and the second fills in the own verdicts by the same index. The first pass must
// therefore add an entry even where reading the response fails.
SeenResponse::SeenResponse(const CResponse& response, const CRequest& request,
                           std::vector<HCERTSTORE>* judgeEachWith)
{
    // The first call asks for the length and the second fills the buffer; the last resize trims it
    // to the length actually written.
    DWORD size = 0;
    response.Export(nullptr, &size);
    m_encoded.resize(size);
    response.Export(m_encoded.data(), &size);
    m_encoded.resize(size);
    const auto bytes = [](CBytes b) { return std::vector<unsigned char>(b.begin(), b.end()); };
    // An OCSP response with an error status carries no response body, so there is no producedAt,
    // responder or single response to read from it.
    const bool successful = response.get_Status() == ResponseStatus::successful;
    if (successful) {
        try {
            m_producedAt = IsoTime(response.get_ProducedAt());
            const CBlob& id = response.get_responderID();
            const CBytes value(id.pbData(), id.cbData());
            PCCERT_CONTEXT carried = nullptr;
            const CDllList<PCCERT_CONTEXT>* certs = response.get_Certificates();
            if (response.get_responderIDType() == CResponderID::byName) {
                // The blob borrows the ID's bytes and is only read; the cast is there because its
                // pointer field is not const.
                CERT_NAME_BLOB name{id.cbData(), const_cast<BYTE*>(id.pbData())};
                m_responderName = NameText(name);
                if (certs != nullptr)
                    for (PCCERT_CONTEXT cert : *certs)
                        if (CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Subject, &name)) {
                            // Borrowed from the response's list, not duplicated, so it is not
                            // freed here and is not kept beyond this constructor.
                            carried = cert;
                            break;
                        }
            } else {
                m_responderName = "key hash " + Hex(value);
                // The signer's certificate comes first where one is carried.
                if (certs != nullptr)
                    for (PCCERT_CONTEXT cert : *certs) {
                        carried = cert;
                        break;
                    }
            }
            if (carried != nullptr) {
                m_responderSubject = NameText(carried->pCertInfo->Subject);
                BYTE sha1[20];
                DWORD hashSize = sizeof sha1;
                // hashSize is the room on entry and the hash's length on return. If the property
                // cannot be had, the thumbprint stays empty and WhereTo leaves out its hint about
                // accepting the responder.
                if (CertGetCertificateContextProperty(carried, CERT_SHA1_HASH_PROP_ID, sha1, &hashSize))
                    m_responderThumbprint = Hex(CBytes(sha1, hashSize));
            }
        } catch (const CAtlException&) {
            // Details only: the verdict says what is wrong with the response.
        }
    }
    for (DWORD k = 0; k < request.get_SRNumber(); ++k) {
        const CCertID certID = request.get_SRCertID(k);
        Single single;
        // The CertID's parts are copied, so that Of can find the entry later without the request
        // or the response.
        single.serial = bytes(certID.get_serialNumber());
        single.nameHash = bytes(certID.get_issuerNameHash());
        single.keyHash = bytes(certID.get_issuerKeyHash());
        try {
            // An unsuccessful response is treated like one without an entry for this certificate:
            // the CertID is kept and found stays false.
            const DWORD i = successful ? response.get_SRIndexByCertID(certID) : kNoSingleResponse;
            if (i != kNoSingleResponse) {
                single.status = response.get_SRStatus(i);
                single.thisUpdate = IsoTime(response.get_SRThisUpdate(i));
                if (const CDateTime* t = response.get_SRNextUpdate(i))
                    single.nextUpdate = IsoTime(*t);
                if (single.status == CCertStatus::revoked) {
                    if (const CDateTime* t = response.get_SRRevTime(i))
                        single.revocationTime = IsoTime(*t);
                    if (const ASN1::CrlReason* r = response.get_SRRevReason(i))
                        single.reason = static_cast<unsigned>(*r);
                }
                // Set after the other fields have been read, so an exception halfway cannot leave
                // a partly filled entry marked as found.
                single.found = true;
            }
        } catch (const CAtlException&) {
            // Says nothing usable of this certificate: status "none".
            single.found = false;
        }
        m_singles.push_back(std::move(single));
    }
    // ownVerdict then keeps its initial 0, which equals S_OK, so it has a meaning only after a
    // successful response was judged with judgeEachWith.
    if (!judgeEachWith || !successful)
        return;
    // The responder's authority per single response comes from this.
    HRESULT responder = S_OK;
    try {
        responder = response.VerifyCertificate(nullptr, false, judgeEachWith->empty() ? nullptr : judgeEachWith->data(),
                                               static_cast<DWORD>(judgeEachWith->size()));
    } catch (const CAtlException& e) {
        responder = e.m_hr;
    }
    for (DWORD k = 0; k < request.get_SRNumber(); ++k) {
        Single& single = m_singles[k];
        // A responder that fails its check can speak for none of the certificates, so each entry
        // gets that same code. The test is against S_OK, not for a negative value, so positive
        // codes count as failures too.
        if (responder != S_OK) {
            single.ownVerdict = responder;
            continue;
        }
        try {
            const DWORD i = response.get_SRIndexByCertID(request.get_SRCertID(k));
            if (i == kNoSingleResponse) {
                // Three tests in order: is there an entry, does it pass VerifySR, and what status
                // does it give. An entry that fails VerifySR keeps that code even if its status is
                // revoked.
                single.ownVerdict = kNoRequestedStatus;
            } else if (const int r = response.VerifySR(i, nullptr, nullptr)) {
                single.ownVerdict = r;
            } else {
                const CCertStatus::Type status = response.get_SRStatus(i);
                single.ownVerdict = status == CCertStatus::good      ? S_OK
                                    : status == CCertStatus::revoked ? kCertificateRevoked
                                                                     : kCertificateUnknown;
            }
        } catch (const CAtlException& e) {
            single.ownVerdict = e.m_hr;
        }
    }
}

void SeenResponse::Export(unsigned char* buffer, DWORD* length) const
{
    if (length == nullptr)
        ThrowHResult(E_POINTER);
    // The caller's size is saved before the real length overwrites it. With a 2000-byte encoding
    // and room for 1500, *length becomes 2000 and the call throws ERROR_MORE_DATA without copying,
    // so the caller knows how much to allocate.
    const DWORD room = *length;
    *length = static_cast<DWORD>(m_encoded.size());
    if (buffer == nullptr)
        return;
    if (room < m_encoded.size())
        ThrowHResult(HResultFromWin32(ERROR_MORE_DATA));
    std::copy(m_encoded.begin(), m_encoded.end(), buffer);
}

// All three parts must match, since a serial number is unique only within one issuer. For
// duplicates the first entry is returned. The pointer refers into this object and is valid only as
// long as it lives.
const SeenResponse::Single* SeenResponse::Of(const CCertID& certID) const
{
    const auto same = [](const std::vector<unsigned char>& a, CBytes b) { return std::ranges::equal(a, b); };
    for (const Single& s : m_singles)
        if (same(s.serial, certID.get_serialNumber()) && same(s.nameHash, certID.get_issuerNameHash()) &&
            same(s.keyHash, certID.get_issuerKeyHash()))
            return &s;
    return nullptr;
}

// The verifier receives the array's address and count as they are now, so stores added to the
// vector later do not reach it. The request and the vector are held by reference and must outlive
// the handler.
CheckHandler::CheckHandler(CRequest& request, std::vector<HCERTSTORE>& stores, bool verify)
    : m_request(request),
      m_verifier(request, stores.empty() ? nullptr : stores.data(), static_cast<DWORD>(stores.size())),
      m_stores(stores), m_verify(verify)
{
}

int CheckHandler::OnResponse(const CResponse& response)
{
    // The old snapshot goes first, so if reading the new response throws, Last() returns null and
    // not the details of an earlier response. The new one is taken before verification, which may
    // reject the response.
    m_last.reset();
    m_last.emplace(response, m_request, m_judgeEach ? &m_stores : nullptr);
    return m_verify ? m_verifier.OnResponse(response) : 0;
}

HRESULT SendAndJudge(CRequest& request, CheckHandler& handler)
{
    try {
        // Verification runs in our handler, so that the extra stores count
        // and a revoked certificate's response stays at hand. Where the
        // request goes to one fixed address the library does not ask the
        // caller's handler: ask it here, as it would the verifying one.
        const CResponse& response = request.Send(false);
        // ThrowIfStatus sends a rejection through the same catch as one raised inside Send.
        // Judged() stays true after a first response, so each request needs a fresh handler.
        if (!handler.Judged())
            ThrowIfStatus(handler.OnResponse(response));
        return S_OK;
    } catch (const CAtlException& e) {
        // This is also the path of a revoked certificate: its code is a verdict for Describe to
        // interpret, not necessarily a failure.
        return e.m_hr;
    } catch (...) {
        return HResultFromCurrentException();
    }
}

// The octets 00 8F 12 give "8F12". The loop stops before the last octet, so a serial of a single
// 00 still gives "00", the same text as empty input.
std::string SerialHex(CBytes serial)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    std::size_t i = 0;
    // A leading zero octet only keeps the INTEGER positive.
    while (i + 1 < serial.size() && serial[i] == 0)
        ++i;
    for (; i < serial.size(); ++i) {
        hex += kDigits[serial[i] >> 4];
        hex += kDigits[serial[i] & 15];
    }
    return hex.empty() ? "00" : hex;
}

// `verified` says whether the handler judged the response. It decides whether the exit code
// follows the verdict or the status the response states.
void Describe(Outcome& o, const SeenResponse* response, const CCertID& certID, HRESULT verdict, bool verified,
              const CRequest& request)
{
    o.verdict = verdict;
    o.httpStatus = request.get_HTTPStatus();
    if (response != nullptr) {
        o.producedAt = response->ProducedAt();
        o.responderName = response->ResponderName();
        o.responderSubject = response->ResponderSubject();
        o.responderThumbprint = response->ResponderThumbprint();
    }
    // User information is removed here, before the address is stored, because Report prints this
    // field.
    if (const wchar_t* address = request.get_OCSPAddress())
        o.responder = tool::WithoutUserInfo(address);
    if (const wchar_t* proxy = request.get_ProxyAddress(); proxy != nullptr && *proxy != L'\0')
        o.proxy = tool::WithoutUserInfo(proxy);
    o.status = "none";
    // A response that was rejected for any other reason than the status it
    // gives says nothing that can be trusted.
    const bool statusCounts =
        !verified || verdict == S_OK || verdict == kCertificateRevoked || verdict == kCertificateUnknown ||
        verdict == kNoRequestedStatus;
    // With verification on, a verdict outside the four accepted above leaves the status at "none",
    // even where the response says good. With verification off the stated status is taken as it
    // is.
    const SeenResponse::Single* single = response != nullptr && statusCounts ? response->Of(certID) : nullptr;
    if (single != nullptr && single->found) {
        o.thisUpdate = single->thisUpdate;
        o.nextUpdate = single->nextUpdate;
        switch (single->status) {
        case CCertStatus::good: o.status = "good"; break;
        case CCertStatus::revoked:
            o.status = "revoked";
            o.revocationTime = single->revocationTime;
            o.reason = single->reason;
            break;
        case CCertStatus::unknown: o.status = "unknown"; break;
        }
    }
    // With a verified response the verdict alone decides; a request the response gives no status
    // for counts as unknown.
    if (verified) {
        o.exitCode = verdict == S_OK ? kExitOk
                   : verdict == kCertificateRevoked ? kExitRevoked
                   : verdict == kCertificateUnknown || verdict == kNoRequestedStatus ? kExitUnknown
                                                                          : kExitFailed;
    } else {
        // Without verification a verdict of 0 only means that a response arrived, so the status
        // decides. A negative verdict is a failed exchange, and the status "none" ends as
        // kExitUnknown.
        o.exitCode = verdict < 0              ? kExitFailed
                   : o.status == "good"    ? kExitOk
                   : o.status == "revoked" ? kExitRevoked
                                           : kExitUnknown;
    }
}

// Ranks by severity because the exit codes' own numbers are not in that order. The comparison is
// strict, so the first of equals wins: for ok, unknown, failed, failed it is the third. The result
// points into the vector and must not outlive it.
const Outcome* DecidingOutcome(const std::vector<Outcome>& outcomes)
{
    const auto rank = [](int code) {
        return code == kExitRevoked ? 3 : code == kExitFailed ? 2 : code == kExitUnknown ? 1 : 0;
    };
    const Outcome* deciding = outcomes.empty() ? nullptr : &outcomes.front();
    for (const Outcome& o : outcomes)
        if (rank(o.exitCode) > rank(deciding->exitCode))
            deciding = &o;
    return deciding;
}

std::wstring DisplayName(PCCERT_CONTEXT cert)
{
    wchar_t name[256] = {};
    CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, "2.5.4.3", name, 256);
    if (name[0] != L'\0') {
        // The name is the certificate issuer's text: no control characters
        // reach the terminal.
        std::wstring text(name);
        // Covers the C0 range, DEL and the C1 range; each such character becomes one "?", so the
        // length does not change.
        for (wchar_t& c : text)
            if (c < 0x20 || (c >= 0x7F && c < 0xA0))
                c = L'?';
        return text;
    }
    const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
    return tool::ToWide(SerialHex(CBytes(serial.pbData, serial.cbData)));
}

std::string WhereTo(const Outcome& o)
{
    // Unsigned, so that the masks and comparisons below work on the plain bit pattern of a
    // negative HRESULT.
    const auto code = static_cast<std::uint32_t>(o.verdict);
    // A responder whose own revocation cannot be checked: which certificate,
    // and how an administrator accepts it.
    if ((o.verdict == CRYPT_E_NO_REVOCATION_CHECK || o.verdict == CRYPT_E_REVOCATION_OFFLINE) &&
        !o.responderSubject.empty() && !o.responderThumbprint.empty())
        return " (the responder's certificate " + EscapeControls(o.responderSubject) + ", SHA-1 " +
               o.responderThumbprint +
               ", or a CA above it: it carries no id-pkix-ocsp-nocheck and no CRL for it could be had; an "
               "administrator accepts it by listing the thumbprint in \"NocheckOCSPs\")";
    // A Win32 error in an HRESULT has 0x8007 in the upper half and the code in the lower: 12002 is
    // 0x2EE2, so 0x80072EE2 passes, while E_INVALIDARG (0x80070057) has 87 there and does not.
    const bool transport = (code & 0xFFFF0000u) == 0x80070000u && (code & 0xFFFF) > 12000 && (code & 0xFFFF) < 12200;
    // A value the policy holds that the library refuses fails every request
    // with one of these; say which value, as `policy` does.
    if (o.verdict == E_INVALIDARG || o.verdict == NTE_BAD_ALGID || o.verdict == NTE_BAD_LEN) {
        // If no policy value was refused, these codes fall through to the transport test, which
        // they do not pass, and the result is empty.
        const std::string refused = RefusedPolicyValues();
        if (!refused.empty())
            return " (" + refused + ")";
    }
    if (!transport || o.responder.empty())
        return {};
    std::string where = " (responder " + EscapeControls(tool::ToUtf8(o.responder));
    if (!o.proxy.empty())
        where += ", through the proxy " + EscapeControls(tool::ToUtf8(o.proxy));
    return where + ")";
}

std::string ReasonName(unsigned reason)
{
    // The index is the CRLReason value. RFC 5280 leaves 7 unused, and the null entry keeps
    // removeFromCRL at 8.
    static constexpr const char* kNames[] = {
        "unspecified",  "keyCompromise",        "cACompromise",    "affiliationChanged",
        "superseded",   "cessationOfOperation", "certificateHold", nullptr,
        "removeFromCRL", "privilegeWithdrawn",  "aACompromise",
    };
    return reason < std::size(kNames) && kNames[reason] != nullptr ? kNames[reason] : std::string();
}

// The exit status is the same for both output forms; only the JSON form also prints the deciding
// verdict, after the results.
int Report(const std::vector<Outcome>& outcomes, bool json, const Outcome* overall)
{
    const Outcome* deciding = overall != nullptr ? overall : DecidingOutcome(outcomes);
    if (json) {
        std::string out = "{\"results\":[";
        for (std::size_t k = 0; k < outcomes.size(); ++k) {
            const Outcome& o = outcomes[k];
            if (k > 0)
                out += ',';
            out += '{';
            JsonField(out, "name", tool::ToUtf8(o.name));
            out += ',';
            JsonOptional(out, "serial", o.serial);
            out += ',';
            // Unlike the fields that become null, "source" is left out altogether when empty, and
            // so is "error" further down.
            if (!o.source.empty()) {
                JsonField(out, "source", o.source);
                out += ',';
            }
            JsonField(out, "status", o.status);
            out += ',';
            JsonOptional(out, "revocationTime", o.revocationTime);
            out += ",\"reason\":" + (o.reason ? std::to_string(*o.reason) : std::string("null")) + ",";
            JsonOptional(out, "reasonName", o.reason ? ReasonName(*o.reason) : std::string());
            out += ',';
            JsonVerdict(out, o);
            // The list holds pointers to the outcome's strings, so nothing is copied, and the keys
            // come out in the order written here.
            for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"thisUpdate", &o.thisUpdate},
                                             {"nextUpdate", &o.nextUpdate},
                                             {"producedAt", &o.producedAt},
                                             {"responderName", &o.responderName},
                                             {"responderSubject", &o.responderSubject}}) {
                out += ',';
                JsonOptional(out, key, *value);
            }
            if (!o.error.empty()) {
                out += ',';
                JsonField(out, "error", o.error);
            }
            out += '}';
        }
        out += ']';
        // Without outcomes and without `overall` the object is just {"results":[]} and the exit
        // status is kExitOk.
        if (deciding != nullptr) {
            out += ',';
            JsonVerdict(out, *deciding);
        }
        out += "}\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
    } else {
        for (const Outcome& o : outcomes) {
            const std::wstring label = o.source.empty() ? o.name : o.name + L" (" + tool::ToWide(o.source) + L")";
            std::wstring line;
            if (o.status == "good") {
                line = label + L": good";
            } else if (o.status == "revoked") {
                line = label + L": revoked (" +
                       (o.revocationTime.empty() ? std::wstring(L"time unknown") : tool::ToWide(o.revocationTime));
                if (o.reason) {
                    // By its name (the number is in the JSON); a reason without
                    // one by its number.
                    const std::string name = ReasonName(*o.reason);
                    // Reason 1 prints as "keyCompromise", while 7, which has no name, prints as
                    // "reason 7".
                    line += L", " + (name.empty() ? L"reason " + std::to_wstring(*o.reason) : tool::ToWide(name));
                }
                line += L")";
            } else if (o.status == "unknown" || o.verdict == kNoRequestedStatus) {
                line = label + L": unknown";
            }
            // The line is empty when the status is "none" for any verdict but kNoRequestedStatus;
            // standard output then gets nothing and the failure goes to standard error below.
            if (!line.empty()) {
                PrintLine(line);
                // What the answer rests on, indented under its verdict line.
                if (!o.thisUpdate.empty()) {
                    std::string details = "  thisUpdate " + o.thisUpdate;
                    if (!o.nextUpdate.empty())
                        details += ", nextUpdate " + o.nextUpdate;
                    if (!o.producedAt.empty())
                        details += ", producedAt " + o.producedAt;
                    if (!o.responderName.empty())
                        details += ", responder " + o.responderName;
                    // For a responder identified by name the subject usually repeats that name and
                    // is left out; for a key hash it is the only readable name.
                    if (!o.responderSubject.empty() && o.responderSubject != o.responderName)
                        details += " (certificate " + o.responderSubject + ")";
                    PrintLine(tool::ToWide(details));
                }
            }
            // An error text the tool wrote itself replaces the verdict's message. Revoked and
            // unknown verdicts are not reported as errors, but kNoRequestedStatus is, in addition
            // to its "unknown" line. The label is added only when several outcomes could be
            // confused.
            if (!o.error.empty())
                PrintErrorLine("quorvex: " + o.error);
            else if (o.verdict != S_OK && o.verdict != kCertificateRevoked && o.verdict != kCertificateUnknown)
                ReportError(o.verdict, outcomes.size() > 1 ? tool::ToUtf8(label) : std::string(), WhereTo(o));
        }
    }
    return deciding == nullptr ? kExitOk : deciding->exitCode;
}

}  // namespace quorvex::cli
