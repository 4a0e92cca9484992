// The options of the subcommands that build or send a request (--issuer,
// --hash, --nonce, ..., --store, --trust): parsed, checked and applied to a
// CRequest in one place, so that every such subcommand reads them alike.
#pragma once

#include "cli.h"

#include <quorvex/CRequest.h>
#include <quorvex/platform/crypt.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace quorvex::cli {

// The build options followed by a subcommand's own.
std::vector<OptionSpec> WithBuildOptions(std::initializer_list<OptionSpec> own);

// The certificates (positional words, "-" at most once with --issuer) and
// their issuers, read and checked. Every certificate of a file counts, but
// a file whose every later certificate issued the one before it (a leaf
// and its chain, as servers keep them) is a chain: its first certificate
// is checked and the others serve as --store ones. An --issuer file holding
// several certificates gives each certificate the one that issued it. An
// --issuer that did not issue a certificate, and a certificate without CRL
// distribution points under --crl-locator, are refused naming the file.
// With `keepGoing` a file that cannot be read or used is kept as an entry
// with its error (its certificate null), so that the others are still
// checked; otherwise the first such file throws ToolError. Conflicting
// options are usage errors.
struct BuildInputs {
    std::vector<std::string> paths;  // per certificate: the file it came from
    std::vector<CertPtr> certs;      // null where `errors` has the reason
    std::vector<CertPtr> issuers;    // per certificate; null: the chain engine finds it
    std::vector<std::string> errors; // per certificate; empty when usable
    std::vector<Velkaro::HRESULT> errorCodes;
    std::vector<CertPtr> chains;     // the later certificates of chain files
    std::string hashOid; // empty: the policy's (or the signature's) hash
};
BuildInputs ReadBuildInputs(const Args& args, bool keepGoing = false);

// The certificates of one CERT file to be asked about, by the rule above;
// the other certificates of a chain file are added to `chain`. Throws
// ToolError as ReadCertificate does.
std::vector<CertPtr> CertificatesToCheck(const std::string& path, std::vector<CertPtr>& chain);

// Of `candidates` (an --issuer file), the one that issued `cert`; null when
// none did.
CertPtr IssuerAmong(const std::vector<CertPtr>& candidates, Velkaro::PCCERT_CONTEXT cert);

// --nonce, --acceptable-responses and one single request per certificate
// with its CertID and the locator extensions asked for.
void ApplyBuildOptions(const Args& args, const BuildInputs& inputs,
                       Velkaro::PKI::OCSP::Client::CRequest& request);

// What `quorvex policy` says of the client policy values that make a
// request fail ("the policy's "CertIDHashAlg" (user) is "1.2.3.4": not a hash
// algorithm this library knows"), joined with "; "; empty when none does.
std::string RefusedPolicyValues();

// The CertID hash: sha1, sha256, sha384, sha512, streebog256, streebog512 in
// any case, or the dotted OID of a hash algorithm the library knows;
// anything else is a usage error.
std::string HashOid(const std::string& given, const std::string& option = "--hash");

// For the run, the default chain engine also sees the extra certificates
// (--store) and trust anchors (--trust), so that the issuer search and the
// chains of this run find them. Restores the default on destruction.
class RunChainEngine {
public:
    // `extra` (the chains of the CERT files) counts as one more --store.
    RunChainEngine(const std::vector<std::string>& storePaths, const std::vector<std::string>& trustPaths,
                   const std::vector<CertPtr>& extra = {});
    ~RunChainEngine();
    RunChainEngine(const RunChainEngine&) = delete;
    RunChainEngine& operator=(const RunChainEngine&) = delete;

    // The --store stores, where a responder's certificate is looked for too.
    std::vector<Velkaro::HCERTSTORE>& ExtraStores() { return m_additional; }

private:
    std::vector<Velkaro::UniqueCertStore> m_stores;
    Velkaro::UniqueChainEngine m_engine;
    std::vector<Velkaro::HCERTSTORE> m_additional;
};

}  // namespace quorvex::cli
