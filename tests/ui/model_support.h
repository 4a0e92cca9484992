// What the page model tests share: making pages from bytes, finding rows by
// their text, and the rows of a tree as text lines.
#pragma once

#include <quorvex/ui/PageModel.h>

#include "response/response_support.h"
#include "support/test_support.h"

#include <string>
#include <vector>

namespace qvtest::ui {

namespace UI = Velkaro::PKI::OCSP::UI;
using Velkaro::CBlob;
using UI::RowHandle;

inline CBlob Blob(const Bytes& bytes) { return CBlob(bytes.data(), static_cast<Velkaro::DWORD>(bytes.size())); }

// The first row (depth first, in order) whose text starts with `prefix`;
// kNoRow when none does.
RowHandle FindRow(const UI::CFieldTree& tree, const std::wstring& prefix);
// The texts of the top-level rows, in order.
std::vector<std::wstring> TopTexts(const UI::CFieldTree& tree);
// The texts of a row's children, in order.
std::vector<std::wstring> ChildTexts(const UI::CFieldTree& tree, RowHandle row);

// A memory store of the certificates in these files (PEM or DER).
Velkaro::UniqueCertStore StoreOf(const std::vector<std::filesystem::path>& files);

// Installs, while it lives, a default chain engine that trusts the roots of
// `roots` and finds issuers in `cas`.
class TrustedRoots {
public:
    TrustedRoots(Velkaro::UniqueCertStore roots, Velkaro::UniqueCertStore cas);
    ~TrustedRoots();
    TrustedRoots(const TrustedRoots&) = delete;
    TrustedRoots& operator=(const TrustedRoots&) = delete;

private:
    Velkaro::UniqueCertStore m_roots, m_cas;
    Velkaro::HCERTCHAINENGINE m_engine = nullptr;
};

// The DER of a request our CRequest makes for certificates of inter-ca.
Bytes OurRequest(std::initializer_list<std::string> certs, bool nonce);
// A request made by `openssl ocsp -reqout` for leaf-good of the corpus,
// signed by resp-delegated (key ee.key) with `options` added (-no_certs ...).
Bytes OpenSslRequest(const std::vector<std::string>& options);

}  // namespace qvtest::ui
