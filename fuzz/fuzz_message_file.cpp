// The tool's reading of a message file: DER as it is, or Base64 text (with
// or without an armour, UTF-8 or UTF-16) decoded; whatever it yields goes on
// to the request and response decoders, as `quorvex send` and `verify` do.
#include "send_options.h"

#include <quorvex/CResponse.h>
#include <quorvex/base/error.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto message = quorvex::cli::DecodeMessageBytes(std::vector<Velkaro::BYTE>(data, data + size));
    if (!message)
        return 0;
    try {
        Velkaro::PKI::OCSP::Client::CResponse response;
        response.Import(message->pbData(), message->cbData(), nullptr);
    } catch (const Velkaro::CAtlException&) {
    }
    return 0;
}
