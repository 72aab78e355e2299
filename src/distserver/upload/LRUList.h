#pragma once
// Bounded map with least-recently-used eviction: the per-peer memory that outlives a session
// (NAT types, recently seen peers, refused peers). Main thread only, so it takes no lock.
#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace tarn {

template <typename Key, typename Value>
class LRUList {
public:
    explicit LRUList(size_t capacity) : m_capacity(capacity) {}
    LRUList(const LRUList&) = delete;
    LRUList& operator=(const LRUList&) = delete;

    // Copies the value out and makes the entry the most recent; false when the key is absent.
    bool get(const Key& key, Value& value) {
        auto it = m_index.find(key);
        if (it == m_index.end()) {
            return false;
        }
        m_chain.splice(m_chain.begin(), m_chain, it->second);
        value = it->second->second;
        return true;
    }

    // Inserts or updates and makes the entry the most recent, then drops the least recent
    // entries until the list fits its capacity again.
    void put(const Key& key, const Value& value) {
        auto it = m_index.find(key);
        if (it != m_index.end()) {
            it->second->second = value;
            m_chain.splice(m_chain.begin(), m_chain, it->second);
        } else {
            m_chain.emplace_front(key, value);
            m_index.emplace(key, m_chain.begin());
        }
        while (m_chain.size() > m_capacity) {
            m_index.erase(m_chain.back().first);
            m_chain.pop_back();
        }
    }

    size_t size() const { return m_chain.size(); }
    size_t capacity() const { return m_capacity; }

private:
    using Chain = std::list<std::pair<Key, Value>>;  // most recent first

    const size_t m_capacity;
    Chain m_chain;
    std::unordered_map<Key, typename Chain::iterator> m_index;
};

}  // namespace tarn
