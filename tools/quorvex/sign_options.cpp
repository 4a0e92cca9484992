/*
 * Reads the certificate and key a request is signed with, links them through the certificate's
 * key-location property, and signs requests on demand. Without --sign the object stays empty and
 * ApplyTo does nothing. A PIN from a file or a prompt is remembered in mutable members, so the
 * const ApplyTo can reuse it for later requests.
 */
#include "sign_options.h"
#include "build_options.h"
#include "send_options.h"
#include "ToolSupport.h"

#include <quorvex/base/error.h>

#include <filesystem>

namespace quorvex::cli {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;

namespace {

// What the library says when a key is encrypted and no PIN was given.
constexpr HRESULT kPinRequired = MakeHResult(0x8010006F);

enumCertToInclude IncludeChoice(const std::string& name)
{
    if (name == "none")
        return IncludeNone;
    if (name == "signer")
        return IncludeSigner;
    if (name == "chain")
        return IncludeChain;
    if (name == "chain-no-root")
        return IncludeChainNoRoot;
    if (name == "policy")
        return IncludeByPolicy;
    throw UsageError("--include takes none, signer, chain, chain-no-root or policy, not " + name);
}

}  // namespace

SignOptions::SignOptions(const Args& args)
{
    const auto sign = args.Value("--sign");
    const auto key = args.Value("--key");
    if (sign.has_value() != key.has_value())
        throw UsageError("--sign and --key go together");
    if (!sign) {
        // Options that only refine a signature are refused rather than silently ignored when
        // nothing is to be signed.
        for (const char* option : {"--pin-file", "--include", "--sign-hash"})
            if (args.Has(option))
                throw UsageError(std::string(option) + " needs --sign and --key");
        return;
    }
    if (const auto include = args.Value("--include"))
        m_include = IncludeChoice(*include);
    if (const auto hash = args.Value("--sign-hash"))
        m_hashOid = HashOid(*hash, "--sign-hash");
    m_cert = ReadCertificate(*sign);
    if (const auto pinFile = args.Value("--pin-file")) {
        m_pin = ReadSecretFile(*pinFile);
        m_pinKnown = true;
    }
    // Searching backwards from position 0 makes this a prefix test. A token URI is kept as given,
    // since there is no file to check.
    if (key->rfind("pkcs11:", 0) == 0 || key->rfind("PKCS11:", 0) == 0) {
        m_key = *key;
    } else {
        std::error_code ec;
        const auto path = std::filesystem::absolute(*key, ec);
        if (ec || !std::filesystem::is_regular_file(path, ec))
            throw ToolError(*key + ": is not a readable key file");
        m_key = path.string();
    }
    // The library finds the key where the certificate's key-location
    // property says.
    const std::wstring location = tool::ToWide(m_key);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((location.size() + 1) * sizeof(wchar_t)),
                         reinterpret_cast<const BYTE*>(location.c_str())};
    if (!CertSetCertificateContextProperty(m_cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &blob))
        ThrowLastWin32Error();
}

SignOptions::~SignOptions()
{
    // The length is in bytes, hence the factor; wiping an empty PIN touches nothing.
    Wipe(m_pin.data(), m_pin.size() * sizeof(wchar_t));
}

void SignOptions::ApplyTo(CRequest& request) const
{
    if (!m_cert)
        return;
    // The hash has to be set before Sign, which makes the signature.
    if (!m_hashOid.empty())
        request.put_SignatureHashAlgorithm(m_hashOid.c_str());
    try {
        // A null PIN means none is known yet, whereas an empty one read from a file is passed as
        // an empty string.
        request.Sign(m_cert.get(), m_include, m_pinKnown ? m_pin.c_str() : nullptr);
    } catch (const CAtlException& e) {
        // A failed signing leaves the request unsigned: it is signed again
        // once the PIN is known.
        if (m_pinKnown || static_cast<HRESULT>(e) != kPinRequired)
            throw;
        m_pin = PromptSecret("PIN for " + m_key);
        // Set before the retry, so a PIN is asked for at most once: if this second Sign fails, its
        // exception goes to the caller, and later calls use the same PIN without prompting.
        m_pinKnown = true;
        request.Sign(m_cert.get(), m_include, m_pin.c_str());
    }
}

}  // namespace quorvex::cli
