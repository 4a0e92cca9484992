// IResponseHandler: the callback CRequest::Send asks whether to accept a
// response it has received.
#pragma once

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro::PKI::OCSP::Client {

class CResponse;

class IResponseHandler {
public:
    // 0 accepts the response; any other value (an HRESULT) rejects it and
    // says why. An error thrown here is not caught by the send sequence: it
    // ends Send.
    virtual int OnResponse(const CResponse& response) = 0;

    // Virtual, so that a handler owned through this interface is destroyed
    // whole.
    virtual ~IResponseHandler() = default;
};

}  // namespace Velkaro::PKI::OCSP::Client
#pragma GCC visibility pop
