#include "core/structures/m2m/m2m.h"

#include <memory>
#include <vector>

namespace quillon {

namespace {

// Collects array-held ids and adds them to `out` 1024 at a time: one add-many
// call per batch instead of one roaring call per id.
class UnionBuilder {
 public:
  void take(const HybridSet& set) {
    if (const Bitmap* b = set.bitmap()) {
      out_ |= *b;
      return;
    }
    set.for_each([this](uint32_t id) {
      buf_.push_back(id);
      if (buf_.size() == kBatch) flush();
    });
  }

  void take_one(uint32_t id) {
    buf_.push_back(id);
    if (buf_.size() == kBatch) flush();
  }

  Bitmap finish() && {
    flush();
    return std::move(out_);
  }

 private:
  static constexpr size_t kBatch = 1024;

  void flush() {
    out_.add_many(buf_);
    buf_.clear();
  }

  Bitmap out_;
  std::vector<uint32_t> buf_;
};

}  // namespace

void M2MU32::add(uint32_t parent, uint32_t child) {
  auto [it, fresh] = children_.try_emplace(parent);
  // The test also keeps a Small set of 3 from turning into a bitmap on a
  // repeated pair (HybridSet::add promotes a full array even for a held id).
  if (!fresh && it->second.contains(child)) return;
  it->second.add(child);
  parents_[child].add(parent);
  refresh_sole(child);
  ++pairs_;
}

void M2MU32::add_parents(std::span<const uint32_t> parents, uint32_t child) {
  HybridSet* up = nullptr;  // stays valid: nothing else is inserted into parents_ here
  for (uint32_t parent : parents) {
    auto [it, fresh] = children_.try_emplace(parent);
    if (fresh) {
      it->second = HybridSet::single(child);
    } else if (it->second.contains(child)) {
      continue;
    } else {
      it->second.add(child);
    }
    if (up == nullptr) up = &parents_[child];
    up->add(parent);
    ++pairs_;
  }
  if (up != nullptr) refresh_sole(child);
}

void M2MU32::refresh_sole(uint32_t child) {
  auto it = parents_.find(child);
  uint32_t value = 0;
  if (it != parents_.end() && it->second.size() == 1) it->second.for_each([&](uint32_t p) { value = p + 1; });
  auto page = sole_.find(child / kSolePage);
  if (page == sole_.end()) {
    // An absent page reads as 0; a page beyond the density bound is not made.
    if (value == 0 || (sole_.size() + 1) * kSoleDensity > parents_.size()) return;
    page = sole_.emplace(child / kSolePage, std::make_unique<uint32_t[]>(kSolePage)).first;  // zeroed
  }
  page->second[child % kSolePage] = value;
}

void M2MU32::remove(uint32_t parent, uint32_t child) {
  if (!contains(parent, child)) return;
  unlink(children_, parent, child);
  unlink(parents_, child, parent);
  refresh_sole(child);
  --pairs_;
}

void M2MU32::retain_parents(const Bitmap& keep) {
  std::vector<uint32_t> dropped;
  for (const auto& [parent, set] : children_)
    if (!keep.contains(parent)) dropped.push_back(parent);
  for (uint32_t parent : dropped) {
    auto it = children_.find(parent);
    std::vector<uint32_t> kids;
    it->second.for_each([&](uint32_t child) { kids.push_back(child); });
    children_.erase(it);
    for (uint32_t child : kids) {
      unlink(parents_, child, parent);
      refresh_sole(child);
    }
    pairs_ -= kids.size();
  }
}

bool M2MU32::contains(uint32_t parent, uint32_t child) const {
  auto it = children_.find(parent);
  return it != children_.end() && it->second.contains(child);
}

void M2MU32::unlink(Side& side, uint32_t key, uint32_t value) {
  auto it = side.find(key);
  if (it == side.end()) return;
  it->second.remove(value);
  if (it->second.is_empty()) side.erase(it);
}

Bitmap M2MU32::related(const Side& side, uint32_t key) {
  auto it = side.find(key);
  return it == side.end() ? Bitmap() : it->second.to_bitmap();
}

Bitmap M2MU32::related_many(const Side& side, const Bitmap& keys) {
  UnionBuilder out;
  if (keys.cardinality() <= side.size()) {
    keys.for_each([&](uint32_t key) {
      auto it = side.find(key);
      if (it != side.end()) out.take(it->second);
    });
  } else {
    // More keys than entries (e.g. all members of an engine against its few
    // nested holders): probe the bitmap per entry instead.
    for (const auto& [key, set] : side)
      if (keys.contains(key)) out.take(set);
  }
  return std::move(out).finish();
}

Bitmap M2MU32::children_of(uint32_t parent) const { return related(children_, parent); }
Bitmap M2MU32::parents_of(uint32_t child) const { return related(parents_, child); }

Bitmap M2MU32::parents_of_many(const Bitmap& children) const {
  if (sole_.empty() || children.cardinality() > parents_.size()) return related_many(parents_, children);
  UnionBuilder out;
  // Children come in ascending order: the page of the previous one, mostly.
  uint32_t page_number = UINT32_MAX;
  const uint32_t* page = nullptr;
  children.for_each([&](uint32_t child) {
    if (child / kSolePage != page_number) {
      page_number = child / kSolePage;
      auto it = sole_.find(page_number);
      page = it == sole_.end() ? nullptr : it->second.get();
    }
    if (const uint32_t p = page ? page[child % kSolePage] : 0) {
      out.take_one(p - 1);
    } else if (auto it = parents_.find(child); it != parents_.end()) {
      out.take(it->second);
    }
  });
  return std::move(out).finish();
}

Bitmap M2MU32::children_of_many(const Bitmap& parents) const {
  return related_many(children_, parents);
}

void M2MU32::merge_from(const M2MU32& other) {
  if (&other == this) return;
  children_.reserve(children_.size() + other.children_.size());
  for (const auto& [parent, children] : other.children_)
    children.for_each([&](uint32_t child) { add(parent, child); });
}

}  // namespace quillon
