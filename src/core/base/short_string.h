// ShortString: immutable UTF-8 text, stored inline up to 23 bytes and in a
// shared, reference-counted heap buffer beyond that (copies share the buffer,
// so copying a long path is one atomic increment). 24 bytes in all.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace quillon {

class ShortString {
 public:
  static constexpr size_t kInline = 23;

  ShortString() { set_inline_len(0); }
  ShortString(std::string_view s) {  // NOLINT: implicit by design, like std::string
    if (s.size() <= kInline) {
      std::memcpy(inline_, s.data(), s.size());
      set_inline_len(s.size());
    } else {
      auto* h = static_cast<Heap*>(::operator new(sizeof(Heap) + s.size()));
      new (&h->refs) std::atomic<uint32_t>(1);
      h->len = s.size();
      std::memcpy(h->data(), s.data(), s.size());
      set_heap(h);
    }
  }
  ShortString(const ShortString& o) {
    std::memcpy(inline_, o.inline_, sizeof(inline_));
    tag_ = o.tag_;
    if (Heap* h = heap()) h->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ShortString(ShortString&& o) noexcept {
    std::memcpy(inline_, o.inline_, sizeof(inline_));
    tag_ = o.tag_;
    o.set_inline_len(0);
  }
  ShortString& operator=(ShortString o) noexcept {
    swap(o);
    return *this;
  }
  ~ShortString() { release(); }

  void swap(ShortString& o) noexcept {
    char tmp[kInline];
    std::memcpy(tmp, inline_, kInline);
    std::memcpy(inline_, o.inline_, kInline);
    std::memcpy(o.inline_, tmp, kInline);
    std::swap(tag_, o.tag_);
  }

  std::string_view view() const {
    if (Heap* h = heap()) return {h->data(), h->len};
    return {inline_, static_cast<size_t>(tag_)};
  }
  operator std::string_view() const { return view(); }  // NOLINT
  const char* data() const { return view().data(); }
  size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  bool is_inline() const { return tag_ != kHeapTag; }

  friend bool operator==(const ShortString& a, const ShortString& b) { return a.view() == b.view(); }

  template <typename H>
  friend H AbslHashValue(H h, const ShortString& s) {
    return H::combine(std::move(h), s.view());
  }

 private:
  static constexpr uint8_t kHeapTag = 0xff;
  struct Heap {
    std::atomic<uint32_t> refs;
    uint32_t len;
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };

  Heap* heap() const {
    if (tag_ != kHeapTag) return nullptr;
    Heap* h;
    std::memcpy(&h, inline_, sizeof(h));
    return h;
  }
  void set_heap(Heap* h) {
    std::memcpy(inline_, &h, sizeof(h));
    tag_ = kHeapTag;
  }
  void set_inline_len(size_t n) { tag_ = static_cast<uint8_t>(n); }
  void release() {
    if (Heap* h = heap()) {
      if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        h->refs.~atomic();
        ::operator delete(h);
      }
    }
  }

  char inline_[kInline] = {};  // zeroed: the heap pointer is read from it only when tag_ says so
  uint8_t tag_;
};

static_assert(sizeof(ShortString) == 24);

}  // namespace quillon
