// A vector whose first N elements live inside the object itself.
//
// Nearly every request has one single request, and a new request is made
// with one: held in a plain vector, that one element would cost an
// allocation per request. Past N elements the storage moves to the heap and
// stays there (like a vector's capacity, it never shrinks). The elements are
// contiguous, so the list passes as a span. Copying copies the elements, not
// the capacity.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace Velkaro::PKI::OCSP::Client {

template <class T, std::size_t N>
class CInlineVector {
    static_assert(N > 0);

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;

    CInlineVector() noexcept = default;
    CInlineVector(const CInlineVector& other) : CInlineVector() { AppendCopies(other); }
    CInlineVector& operator=(const CInlineVector& other)
    {
        if (this != &other) {
            clear();
            AppendCopies(other);
        }
        return *this;
    }
    ~CInlineVector()
    {
        clear();
        if (m_data != Inline())
            std::allocator<T>().deallocate(m_data, m_capacity);
    }

    size_type size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    size_type capacity() const noexcept { return m_capacity; }
    T* data() noexcept { return m_data; }
    const T* data() const noexcept { return m_data; }
    iterator begin() noexcept { return m_data; }
    iterator end() noexcept { return m_data + m_size; }
    const_iterator begin() const noexcept { return m_data; }
    const_iterator end() const noexcept { return m_data + m_size; }
    T& operator[](size_type i) noexcept { return m_data[i]; }
    const T& operator[](size_type i) const noexcept { return m_data[i]; }

    // `args` may name an element of this vector: the new element is made
    // before the old storage is given up.
    template <class... Args>
    T& emplace_back(Args&&... args)
    {
        if (m_size < m_capacity) {
            T* slot = ::new (static_cast<void*>(m_data + m_size)) T(std::forward<Args>(args)...);
            ++m_size;
            return *slot;
        }
        const size_type capacity = m_capacity * 2;
        T* fresh = std::allocator<T>().allocate(capacity);
        T* slot = nullptr;
        try {
            slot = ::new (static_cast<void*>(fresh + m_size)) T(std::forward<Args>(args)...);
            if constexpr (std::is_nothrow_move_constructible_v<T>)
                std::uninitialized_move(m_data, m_data + m_size, fresh);
            else
                std::uninitialized_copy(m_data, m_data + m_size, fresh);
        } catch (...) {
            if (slot)
                slot->~T();
            std::allocator<T>().deallocate(fresh, capacity);
            throw;
        }
        std::destroy(m_data, m_data + m_size);
        if (m_data != Inline())
            std::allocator<T>().deallocate(m_data, m_capacity);
        m_data = fresh;
        m_capacity = capacity;
        ++m_size;
        return *slot;
    }
    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    void clear() noexcept
    {
        std::destroy(m_data, m_data + m_size);
        m_size = 0;
    }

private:
    T* Inline() noexcept { return reinterpret_cast<T*>(m_inline); }

    void AppendCopies(const CInlineVector& other)
    {
        for (const T& value : other)
            emplace_back(value);
    }

    alignas(T) unsigned char m_inline[sizeof(T) * N];
    T* m_data = Inline();
    size_type m_size = 0;
    size_type m_capacity = N;
};

}  // namespace Velkaro::PKI::OCSP::Client
