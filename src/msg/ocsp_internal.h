// What the request layer uses of the OCSP messages beyond their classes.
#pragma once

#include <quorvex/msg/ocsp.h>

#include <span>
#include <string_view>

namespace Velkaro::PKI::OCSP::detail {

// An extension as it is written: OID, criticality, extnValue contents.
struct ExtensionView {
    std::string_view oid;
    bool critical = false;
    CBytes value;
};

// The DER of an unsigned OCSPRequest (version 1, no requestorName) for
// `certIDs`, none with single-request extensions, with `extensions` as its
// request extensions (none: the field is left out). The bytes are those
// CRequestMessage::encode gives for the same content, written by the same
// code without building the message first: a request made from
// certificates is encoded on every send.
CBlob EncodeUnsignedRequest(std::span<const CCertID> certIDs, std::span<const ExtensionView> extensions);

}  // namespace Velkaro::PKI::OCSP::detail
