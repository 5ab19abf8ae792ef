/*
 * Keeps a set of ids in one block of raw bytes whose meaning is given by a tag, moving it between
 * an inline array, a boxed array and a bitmap. A change of representation goes through the become_
 * functions, which destroy the old payload, construct the new one in the same bytes and set the
 * tag. Other code must look at the tag first, because the accessors reinterpret the bytes without
 * checking it.
 */
#include "core/structures/hybrid_set/hybrid_set.h"

#include <utility>

#include "core/base/failure.h"

namespace quillon {

HybridSet HybridSet::single(uint32_t id) {
  HybridSet s;
  Array a;
  a.insert(id);
  s.become_small(a);
  return s;
}

HybridSet HybridSet::medium_of(std::span<const uint32_t> ascending) {
  HybridSet s;
  s.become_medium(std::make_unique<Array>(Array::packed(ascending)));
  return s;
}

// The tag starts as Empty because the become_ functions call destroy first, which would otherwise
// act on a tag and bytes not yet set.
HybridSet::HybridSet(const HybridSet& other) : kind_(Kind::Empty) {
  switch (other.kind_) {
    case Kind::Empty: break;
    case Kind::Small: become_small(other.small()); break;
    case Kind::Medium: become_medium(std::make_unique<Array>(*other.medium())); break;
    case Kind::Large: become_large(other.large().clone()); break;
  }
}

HybridSet& HybridSet::operator=(const HybridSet& other) {
  if (this != &other) {
    HybridSet copy(other);  // may throw; *this is untouched until it succeeds
    *this = std::move(copy);
  }
  return *this;
}

HybridSet::HybridSet(HybridSet&& other) noexcept : kind_(Kind::Empty) { move_from(other); }

HybridSet& HybridSet::operator=(HybridSet&& other) noexcept {
  // Moving a set onto itself must do nothing: destroy would drop the payload before move_from
  // could read it.
  if (this != &other) {
    destroy();
    move_from(other);
  }
  return *this;
}

// Expects this set to be Empty already, since an Empty other leaves the tag as it is.
void HybridSet::move_from(HybridSet& other) noexcept {
  switch (other.kind_) {
    case Kind::Empty: break;
    case Kind::Small: become_small(other.small()); break;
    case Kind::Medium: become_medium(std::move(other.medium())); break;
    case Kind::Large: become_large(std::move(other.large())); break;
  }
  // A moved-from box or bitmap is still a live object in raw storage, so its destructor has to run
  // here; this also turns other into Empty.
  other.destroy();
}

// The storage is plain bytes, so the payload's destructor must be called by hand. Resetting the
// tag makes a second call do nothing.
void HybridSet::destroy() noexcept {
  switch (kind_) {
    case Kind::Empty: break;
    case Kind::Small: small().~Array(); break;
    case Kind::Medium: medium().~Box(); break;
    case Kind::Large: large().~Bitmap(); break;
  }
  kind_ = Kind::Empty;
}

void HybridSet::become_small(const Array& a) noexcept {
  // `a` may live in this set's own storage (Small -> Small): copy it out first.
  const Array copy = a;
  destroy();
  new (storage_) Array(copy);
  kind_ = Kind::Small;
}

void HybridSet::become_medium(Box box) noexcept {
  destroy();
  new (storage_) Box(std::move(box));
  kind_ = Kind::Medium;
}

void HybridSet::become_large(Bitmap bitmap) noexcept {
  destroy();
  new (storage_) Bitmap(std::move(bitmap));
  kind_ = Kind::Large;
}

void HybridSet::promote(std::span<const uint32_t> held, uint32_t id) {
  // The callers pass a view into this set's own array, so the bitmap is filled from it before
  // become_large destroys that array.
  Bitmap b;
  b.add_many(held);
  b.add(id);
  become_large(std::move(b));
}

void HybridSet::add(uint32_t id) {
  switch (kind_) {
    case Kind::Empty: {
      Array a;
      a.insert(id);
      become_small(a);
      return;
    }
    case Kind::Small:
      // At most 3 ids inline through add: a fourth id means the value is
      // shared widely enough to pay for a bitmap.
      if (small().size() + 1 < 4) {
        small().insert(id);
      } else {
        promote(small().slice(), id);
      }
      return;
    case Kind::Medium:
      // A box takes a fourth id where an inline array of 3 is promoted: Medium {1,2,3} plus 4
      // stays Medium, and one more add makes it Large.
      if (medium()->size() < 4) {
        medium()->insert(id);
      } else {
        promote(medium()->slice(), id);
      }
      return;
    case Kind::Large: large().add(id); return;
  }
}

void HybridSet::remove(uint32_t id) {
  switch (kind_) {
    case Kind::Empty: fail("called remove on Empty");
    case Kind::Small: small().remove(id); return;
    case Kind::Medium: medium()->remove(id); return;
    case Kind::Large: large().remove(id); return;
  }
}

bool HybridSet::is_empty() const {
  switch (kind_) {
    case Kind::Empty: fail("called is_empty on Empty");
    case Kind::Small: return small().empty();
    case Kind::Medium: return medium()->empty();
    case Kind::Large: return large().empty();
  }
  return true;
}

bool HybridSet::contains(uint32_t id) const {
  // Large is handled first because array() returns nullptr for it; after this line nullptr can
  // mean only Empty.
  if (kind_ == Kind::Large) return large().contains(id);
  const Array* a = array();
  return a != nullptr && a->contains(id);
}

size_t HybridSet::size() const {
  if (kind_ == Kind::Large) return large().cardinality();
  const Array* a = array();
  return a == nullptr ? 0 : a->size();
}

Bitmap HybridSet::to_bitmap() const {
  if (kind_ == Kind::Large) return large().clone();
  const Array* a = array();
  return a == nullptr ? Bitmap() : Bitmap(a->slice());
}

Bitmap HybridSet::into_bitmap() && {
  // A Large set's bitmap is moved out and an array's ids are copied into a new one, in both cases
  // before destroy clears the payload.
  Bitmap out = kind_ == Kind::Large ? std::move(large()) : to_bitmap();
  destroy();
  return out;
}

void HybridSet::retain_in(const Bitmap& keep) {
  switch (kind_) {
    case Kind::Empty: return;
    case Kind::Small: {
      Array kept;
      for (uint32_t id : small().slice())
        if (keep.contains(id)) kept.insert(id);
      small() = kept;
      return;
    }
    case Kind::Medium: {
      // Four places are enough, as a boxed array holds at most 4 ids. With {2,4,6} held and
      // {4,6,8} to keep, this collects {4,6} and n ends at 2.
      uint32_t kept[4];
      size_t n = 0;
      for (uint32_t id : medium()->slice())
        if (keep.contains(id)) kept[n++] = id;
      // The box is reused: same contents as a fresh box packed from slot 0.
      *medium() = Array::packed(std::span<const uint32_t>(kept, n));
      return;
    }
    case Kind::Large: large() &= keep; return;
  }
}

void HybridSet::merge(HybridSet other) {
  if (other.kind_ == Kind::Empty) return;
  switch (kind_) {
    case Kind::Empty:
      *this = std::move(other);
      return;
    case Kind::Large:
      if (other.kind_ == Kind::Large) {
        large() |= other.large();
      } else {
        large().add_many(other.array()->slice());
      }
      return;
    case Kind::Small:
    case Kind::Medium:
      break;
  }

  // From here this set is an array and other is not Empty. mine refers into this set's own
  // payload, so each path below reads it before calling a become_ function.
  const Array& mine = *array();
  if (other.kind_ == Kind::Large) {
    // other is ours to consume: add our few ids to its bitmap instead of
    // building a new one.
    Bitmap b = std::move(other.large());
    b.add_many(mine.slice());
    become_large(std::move(b));
    return;
  }
  const Array& theirs = *other.array();
  // The plain sum, not the size of the union: cheap, and it guarantees that
  // union_with has room.
  if (mine.size() + theirs.size() > 4) {
    Bitmap b;
    b.add_many(mine.slice());
    b.add_many(theirs.slice());
    become_large(std::move(b));
    return;
  }
  if (kind_ == Kind::Medium) {
    medium()->union_with(theirs);  // the existing box holds the union
  } else if (other.kind_ == Kind::Small) {
    small().union_with(theirs);
  } else {
    Box box = std::move(other.medium());  // Small + Medium: reuse other's box
    box->union_with(mine);
    become_medium(std::move(box));
  }
}

}  // namespace quillon
