// HybridHashmap: an object's attribute map, from attribute-name id to value.
// Most objects have a handful of attributes, so up to 8 entries live inline
// (linear scan over at most 8 keys, no hashing, no allocation, insertion
// order kept); the 9th distinct key moves everything into a hash map for good.
// Not synchronised: the owner guards it (IndexableState::attributes).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <new>
#include <utility>
#include <variant>

#include "core/base/hash.h"

namespace quillon {

template <typename K, typename V, size_t kInlineCap = 8>
class HybridHashmap {
 public:
  HybridHashmap() = default;
  HybridHashmap(const HybridHashmap&) = delete;
  HybridHashmap& operator=(const HybridHashmap&) = delete;
  // Takes every entry of `other`, which is left empty (inline form).
  HybridHashmap(HybridHashmap&& other) noexcept : state_(std::move(other.state_)) {
    other.state_.template emplace<Small>();
  }

  // Sets key's value, destroying any previous one; a replaced key keeps its
  // position in the inline form.
  void insert(K key, V value) {
    if (auto* small = std::get_if<Small>(&state_)) {
      for (size_t i = 0; i < small->len; ++i) {
        if (small->keys[i] == key) {
          small->value(i) = std::move(value);
          return;
        }
      }
      if (small->len < kInlineCap) {
        small->keys[small->len] = key;
        new (small->slot(small->len)) V(std::move(value));
        ++small->len;
        return;
      }
      Map map;
      map.reserve(28);
      for (size_t i = 0; i < small->len; ++i) map.emplace(small->keys[i], std::move(small->value(i)));
      map.insert_or_assign(key, std::move(value));
      state_ = std::move(map);
      return;
    }
    std::get<Map>(state_).insert_or_assign(key, std::move(value));
  }

  const V* get(K key) const {
    if (auto* small = std::get_if<Small>(&state_)) {
      for (size_t i = 0; i < small->len; ++i)
        if (small->keys[i] == key) return &small->value(i);
      return nullptr;
    }
    const Map& map = std::get<Map>(state_);
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }

  size_t size() const {
    if (auto* small = std::get_if<Small>(&state_)) return small->len;
    return std::get<Map>(state_).size();
  }

  bool is_inline() const { return std::holds_alternative<Small>(state_); }

  // f(key, const V&) for every entry: insertion order inline, table order once hashed.
  template <typename F>
  void for_each(F&& f) const {
    if (auto* small = std::get_if<Small>(&state_)) {
      for (size_t i = 0; i < small->len; ++i) f(small->keys[i], small->value(i));
      return;
    }
    for (const auto& [k, v] : std::get<Map>(state_)) f(k, v);
  }

 private:
  struct Small {
    K keys[kInlineCap];
    alignas(V) unsigned char values[kInlineCap][sizeof(V)];
    uint8_t len = 0;

    Small() = default;
    Small(Small&& o) noexcept : len(o.len) {
      for (size_t i = 0; i < len; ++i) {
        keys[i] = o.keys[i];
        new (slot(i)) V(std::move(o.value(i)));
      }
    }
    Small& operator=(Small&&) = delete;
    ~Small() {
      for (size_t i = 0; i < len; ++i) value(i).~V();
    }
    void* slot(size_t i) { return values[i]; }
    V& value(size_t i) { return *std::launder(reinterpret_cast<V*>(values[i])); }
    const V& value(size_t i) const { return *std::launder(reinterpret_cast<const V*>(values[i])); }
  };
  using Map = absl::flat_hash_map<K, V, IdHash>;

  std::variant<Small, Map> state_;
};

}  // namespace quillon
