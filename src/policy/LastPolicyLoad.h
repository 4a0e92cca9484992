// The values of the last policy load, handed to the next load while
// neither hive has changed since, so that objects that load their policy
// when made do not read the hives again each time. A load that would write
// a trace line of the loaders always reads, so that the trace shows it.
#pragma once

#include "foundation/trace.h"
#include "platform/registry/registry.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace Velkaro::PKI::OCSP::Client {

template <class Values>
class CLastPolicyLoad {
public:
    // The current values: the last load's when both hives are as they were
    // then, else what `load(Values&)` reads into fresh values (its failure
    // is thrown).
    template <class Load>
    std::shared_ptr<const Values> Current(Load&& load)
    {
        constexpr DWORD kLoaderLevel = 4;
        const bool quiet = !TraceMayShow(kLoaderLevel) || !TraceShows(VKTraceGeneral, kLoaderLevel);
        // Versions taken before the keys are opened: should a hive change in
        // between, the values read are newer than the versions they are kept
        // under, which only makes the next load read again.
        RegHivesVersion version;
        const bool reusable = quiet && RegGetHivesVersion(version);
        if (reusable) {
            // Shared: objects made on many threads at once do not queue here.
            std::shared_lock lock(m_mutex);
            if (m_values && m_version == version)
                return m_values;
        }
        auto fresh = std::make_shared<Values>();
        load(*fresh);
        std::shared_ptr<const Values> values = std::move(fresh);
        if (reusable) {
            std::lock_guard lock(m_mutex);
            m_version = version;
            m_values = values;
        }
        return values;
    }

private:
    std::shared_mutex m_mutex;
    RegHivesVersion m_version;
    std::shared_ptr<const Values> m_values;
};

}  // namespace Velkaro::PKI::OCSP::Client
