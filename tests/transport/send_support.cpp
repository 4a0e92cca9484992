/*
 * Builds a loopback server handler that answers an OCSP request with a response made for that
 * request. The nonce is taken out of the posted DER first, handed to the test's callback, and the
 * callback's bytes go back as the HTTP body.
 */
#include "transport/send_support.h"

#include <openssl/ocsp.h>

namespace qvtest::send {

namespace {

qvtest::Bytes NonceOf(const std::vector<std::uint8_t>& der)
{
    qvtest::Bytes value;
    const unsigned char* p = der.data();
    OCSP_REQUEST* request = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size()));
    if (!request)
        return value;
    const int i = OCSP_REQUEST_get_ext_by_NID(request, NID_id_pkix_OCSP_Nonce, -1);
    if (i >= 0) {
        // The octets belong to the request, so they are copied before it is freed.
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(OCSP_REQUEST_get_ext(request, i));
        value.assign(data->data, data->data + data->length);
    }
    OCSP_REQUEST_free(request);
    return value;
}

}  // namespace

LoopbackHttpServer::Handler Answering(std::function<qvtest::Bytes(const qvtest::Bytes& nonce)> make)
{
    return [make = std::move(make)](int fd, const HttpRequestSeen& seen) {
        const qvtest::Bytes der = make(NonceOf(seen.body));
        qvtest::WriteResponse(fd, 200, "application/ocsp-response", {der.begin(), der.end()});
        return true;
    };
}

}  // namespace qvtest::send
