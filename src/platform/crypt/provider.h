// The object behind an HCRYPTPROV handle.
#pragma once

#include <quorvex/platform/crypt.h>

#include <atomic>

namespace Velkaro::Crypt {

class Provider {
public:
    Provider() = default;
    virtual ~Provider() = default;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // The object of a handle the library handed out (0 is no handle).
    static Provider* From(HCRYPTPROV h) noexcept;
    HCRYPTPROV Handle() noexcept;

    void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept;

private:
    std::atomic<long> m_refs{1};
};

}  // namespace Velkaro::Crypt
