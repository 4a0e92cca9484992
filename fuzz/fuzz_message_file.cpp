// Message files as the viewer and the tool read them: the recognition of
// DER, Base64 and armoured text in 8-bit, UTF-8 or UTF-16 form; what it
// yields goes on to the request and response decoders. The save button's
// Base64 of a decoded message must read back as that message.
#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/base/error.h>
#include <quorvex/ui/MessageFiles.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;

void Decode(const CBlob& message)
{
    try {
        Client::CResponse response;
        response.Import(message.pbData(), message.cbData(), nullptr);
    } catch (const CAtlException&) {
    }
    try {
        Client::CRequest request;
        request.Import(message.pbData(), message.cbData());
    } catch (const CAtlException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CBlob message;
    if (UI::DecodeMessageFileContent(data, static_cast<DWORD>(size), message) >= 0) {
        // Text starts with "M": only a message of a SEQUENCE tag reads back.
        if (!message.empty() && message.pbData()[0] == 0x30) {
            const std::string text = UI::MessageFileBase64(message);
            CBlob again;
            if (UI::DecodeMessageFileContent(reinterpret_cast<const BYTE*>(text.data()),
                                             static_cast<DWORD>(text.size()), again) < 0 ||
                again != message)
                std::abort();
        }
        Decode(message);
    }
    return 0;
}
