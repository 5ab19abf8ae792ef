// Lazy<T>: a structure made by its first write. Most attributes hold values
// of one kind, and an engine per level of a chain of nested objects holds a
// single value per attribute: a map that kept every kind's structures inline
// paid for all of them (about 450 bytes) whatever it held.
//
// Reads of one never made see one empty T shared by every Lazy<T>: it is
// never written, so any thread may read it. Guards of RwLock and Mutex
// (core/base/sync.h) chain `->` through a Lazy, so `lock.read()->member`
// reads the structure or the empty one; a writer makes it explicitly with
// `(*guard).make()`, so no removal or trim creates what it does not find.
#pragma once

#include <cstddef>
#include <memory>

#include "core/base/bitmap.h"

namespace quillon {

template <typename T>
class Lazy {
 public:
  using chains_arrow = void;  // see the guards' operator-> in sync.h

  const T& operator*() const { return p_ ? *p_ : empty(); }
  const T* operator->() const { return p_ ? p_.get() : &empty(); }

  T& make() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  T* if_made() { return p_.get(); }
  const T* if_made() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { p_.reset(); }
  // The heap block of the structure itself (what it points to counts apart).
  size_t box_bytes() const { return p_ ? malloc_block_bytes(sizeof(T)) : 0; }

 private:
  static const T& empty() {
    static const T* const e = new T();  // never destroyed: read until exit
    return *e;
  }
  std::unique_ptr<T> p_;
};

}  // namespace quillon
