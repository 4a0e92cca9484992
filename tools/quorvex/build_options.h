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
// the --issuer certificate, read and checked: an --issuer that did not
// issue every certificate, and a certificate without CRL distribution
// points under --crl-locator, are refused naming the file. Conflicting
// options are usage errors.
struct BuildInputs {
    std::vector<std::string> paths;
    std::vector<CertPtr> certs;
    CertPtr issuer;      // null: the chain engine finds each issuer
    std::string hashOid; // empty: the policy's (or the signature's) hash
};
BuildInputs ReadBuildInputs(const Args& args);

// --nonce, --acceptable-responses and one single request per certificate
// with its CertID and the locator extensions asked for.
void ApplyBuildOptions(const Args& args, const BuildInputs& inputs,
                       Velkaro::PKI::OCSP::Client::CRequest& request);

// The CertID hash: sha1, sha256, sha384, sha512, streebog256, streebog512 in
// any case, or the dotted OID of a hash algorithm the library knows;
// anything else is a usage error.
std::string HashOid(const std::string& given);

// For the run, the default chain engine also sees the extra certificates
// (--store) and trust anchors (--trust), so that the issuer search and the
// chains of this run find them. Restores the default on destruction.
class RunChainEngine {
public:
    RunChainEngine(const std::vector<std::string>& storePaths, const std::vector<std::string>& trustPaths);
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
