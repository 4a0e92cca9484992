// Idle things (HTTP sessions with their open connections) kept for the next
// user that asks for the same key, process-wide. Bounded twice: at most
// `maxIdle` of them, the oldest going first, and none older than `maxAge`
// since it was put back (looked at whenever the pool is used). What leaves
// the pool unused is destroyed outside its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velkaro::Http {

template <class T>
class IdlePool {
public:
    using Clock = std::chrono::steady_clock;

    IdlePool(std::size_t maxIdle, Clock::duration maxAge) : m_maxIdle(maxIdle), m_maxAge(maxAge) {}
    IdlePool(const IdlePool&) = delete;
    IdlePool& operator=(const IdlePool&) = delete;

    // The one put back last under `key`, or null.
    std::unique_ptr<T> Take(const std::string& key, Clock::time_point now = Clock::now())
    {
        std::vector<std::unique_ptr<T>> expired;
        std::unique_ptr<T> found;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            DropExpired(now, expired);
            for (auto e = m_entries.rbegin(); e != m_entries.rend(); ++e) {
                if (e->key == key) {
                    found = std::move(e->item);
                    m_entries.erase(std::next(e).base());
                    break;
                }
            }
        }
        return found;
    }

    void Put(std::string key, std::unique_ptr<T> item, Clock::time_point now = Clock::now())
    {
        std::vector<std::unique_ptr<T>> dropped;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            DropExpired(now, dropped);
            if (m_maxIdle == 0) {
                dropped.push_back(std::move(item));
            } else {
                while (m_entries.size() >= m_maxIdle) {
                    dropped.push_back(std::move(m_entries.front().item));
                    m_entries.pop_front();
                }
                m_entries.push_back({std::move(key), std::move(item), now});
            }
        }
    }

    // Empties the pool (its things destroyed outside the lock).
    void Clear()
    {
        std::list<Entry> all;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            all.swap(m_entries);
        }
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_entries.size();
    }

private:
    struct Entry {
        std::string key;
        std::unique_ptr<T> item;
        Clock::time_point since;
    };

    // Entries are in the order they were put back: the expired ones lead.
    void DropExpired(Clock::time_point now, std::vector<std::unique_ptr<T>>& out)
    {
        while (!m_entries.empty() && now - m_entries.front().since > m_maxAge) {
            out.push_back(std::move(m_entries.front().item));
            m_entries.pop_front();
        }
    }

    const std::size_t m_maxIdle;
    const Clock::duration m_maxAge;
    mutable std::mutex m_lock;
    std::list<Entry> m_entries;
};

}  // namespace Velkaro::Http
