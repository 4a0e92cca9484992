// The online exchange as `check` and `send` run it: the response handler
// that judges what arrives (and keeps it for the report), the sending of one
// request, and the verdict lines, JSON object and exit status made from the
// outcome.
#pragma once

#include "cli.h"

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/CVerifyingResponseHandler.h>
#include <quorvex/IResponseHandler.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvex::cli {

// What the report needs of a response the handler judged: its encoding (to
// save it) and what it says of each certificate of the request. Taken
// while the response is at hand: a copy of the response would decode it
// again and load the policy once more.
class SeenResponse {
public:
    // With `judgeEachWith`, each single response is also judged for itself
    // (its responder's authority over it, its own checks, its status) with
    // those extra stores.
    SeenResponse(const Velkaro::PKI::OCSP::Client::CResponse& response,
                 const Velkaro::PKI::OCSP::Client::CRequest& request,
                 std::vector<Velkaro::HCERTSTORE>* judgeEachWith = nullptr);
    // As CResponse::Export: `*length` is the buffer's size on entry and the
    // encoding's length on return; a null `buffer` only asks for the length.
    void Export(unsigned char* buffer, Velkaro::DWORD* length) const;

    struct Single {
        std::vector<unsigned char> serial, nameHash, keyHash;  // the request's CertID
        bool found = false;  // a successful response with a single response for it
        Velkaro::PKI::OCSP::CCertStatus::Type status{};
        std::string thisUpdate, nextUpdate;  // RFC 3339; nextUpdate empty when absent
        std::string revocationTime;
        std::optional<unsigned> reason;
        // Its own verdict, when each single response was judged: S_OK for
        // good, the module's codes for revoked, unknown and no status, or
        // why the response cannot speak for it.
        Velkaro::HRESULT ownVerdict = 0;
    };
    // The entry for `certID`, or null when the request holds none.
    const Single* Of(const Velkaro::PKI::OCSP::CCertID& certID) const;

    // Of a successful response (empty otherwise): producedAt, the responder
    // as its ID names it (a name, or "key hash HEX") and the subject of the
    // certificate it carries for that responder.
    const std::string& ProducedAt() const { return m_producedAt; }
    const std::string& ResponderName() const { return m_responderName; }
    const std::string& ResponderSubject() const { return m_responderSubject; }
    // The SHA-1 thumbprint of that certificate, as "NocheckOCSPs" lists it.
    const std::string& ResponderThumbprint() const { return m_responderThumbprint; }

private:
    std::string m_producedAt, m_responderName, m_responderSubject, m_responderThumbprint;
    std::vector<unsigned char> m_encoded;
    std::vector<Single> m_singles;
};

// Judges each response with the verifying handler (over the run's extra
// stores) unless verification is off, and keeps what the report needs of
// the last response it judged: a revoked certificate ends the send with an
// error, and the report still needs the revocation time and reason.
class CheckHandler : public Velkaro::PKI::OCSP::Client::IResponseHandler {
public:
    CheckHandler(Velkaro::PKI::OCSP::Client::CRequest& request, std::vector<Velkaro::HCERTSTORE>& stores,
                 bool verify);
    int OnResponse(const Velkaro::PKI::OCSP::Client::CResponse& response) override;

    bool Judged() const { return m_last.has_value(); }
    // Each response's single responses are judged one by one too (for a
    // report that gives every certificate its own verdict).
    void JudgeEachSingle() { m_judgeEach = true; }
    const SeenResponse* Last() const { return m_last ? &*m_last : nullptr; }

private:
    Velkaro::PKI::OCSP::Client::CRequest& m_request;
    Velkaro::PKI::OCSP::Client::CVerifyingResponseHandler m_verifier;
    std::vector<Velkaro::HCERTSTORE>& m_stores;
    bool m_verify;
    bool m_judgeEach = false;
    std::optional<SeenResponse> m_last;
};

// What one certificate (or single request) came to. Texts are empty when
// absent.
struct Outcome {
    std::wstring name;     // common name, else the serial number
    std::string serial;    // hexadecimal
    std::string source;    // check --connect: "online" or "stapled"; else empty
    std::string status = "none";       // good, revoked, unknown, none
    std::string revocationTime;        // RFC 3339, empty unless revoked
    std::optional<unsigned> reason;    // revocation reason
    std::string thisUpdate, nextUpdate, producedAt, responderName, responderSubject;
    std::string responderThumbprint;  // for the hint of a responder that cannot be checked
    Velkaro::HRESULT verdict = 0;
    std::optional<unsigned long> httpStatus;  // none when nothing was exchanged
    std::wstring responder;            // without any user information
    std::wstring proxy;                // the one set (--proxy, policy), likewise
    // A failure the tool has described in full (an unreadable CERT, naming
    // the file), reported instead of the verdict's text.
    std::string error;
    int exitCode = kExitOk;
};

// The subject's common name, else the serial number, without control
// characters.
std::wstring DisplayName(Velkaro::PCCERT_CONTEXT cert);

// For a failure of the transport (the WinHTTP errors, 12001 to 12199),
// " (responder URL, through the proxy URL)": the code alone names neither
// end. Empty for any other verdict.
std::string WhereTo(const Outcome& outcome);

// RFC 5280's name of a CRLReason ("keyCompromise"); empty for a value it
// does not define.
std::string ReasonName(unsigned reason);

// Sends `request` (whose handler must be `handler`) and returns the verdict:
// 0 when the response was accepted, else the error or rejection.
Velkaro::HRESULT SendAndJudge(Velkaro::PKI::OCSP::Client::CRequest& request, CheckHandler& handler);

// Fills an outcome's status fields from the single response for `certID`
// in `response` (null: no response, status "none"), its verdict fields from
// `verdict` and `request`, and its exit code.
void Describe(Outcome& outcome, const SeenResponse* response,
              const Velkaro::PKI::OCSP::CCertID& certID, Velkaro::HRESULT verdict, bool verified,
              const Velkaro::PKI::OCSP::Client::CRequest& request);

// The hexadecimal text of a serial number's INTEGER contents.
std::string SerialHex(Velkaro::ASN1::CBytes serial);

// Prints the outcomes as text lines (errors to standard error, each on one
// line with the certificate's name when there are several) or as the JSON
// object; returns the run's exit status: 1 when a certificate is
// revoked, else 3 when a check failed, else 2 when a status is unknown,
// else 0.
// `overall`, when given, stands for the run's verdict instead of the
// deciding outcome (a run that came to no outcome at all).
int Report(const std::vector<Outcome>& outcomes, bool json, const Outcome* overall = nullptr);

// The outcome that decides the run's exit status (the rule of Report); null
// when there are none.
const Outcome* DecidingOutcome(const std::vector<Outcome>& outcomes);

}  // namespace quorvex::cli
