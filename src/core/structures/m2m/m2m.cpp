#include "core/structures/m2m/m2m.h"

#include <memory>
#include <span>
#include <vector>

#include "core/base/id_gather.h"

namespace quillon {

bool M2MU32::Side::contains(uint32_t id, uint32_t partner) const {
  const uint32_t slot = slots.get(id);
  if (slot == 0) return false;
  return slot != kSeveral ? slot == partner + 1 : set_of(id).contains(partner);
}

Bitmap M2MU32::Side::partners(uint32_t id) const {
  const uint32_t slot = slots.get(id);
  if (slot == 0) return Bitmap();
  return slot != kSeveral ? Bitmap{slot - 1} : set_of(id).to_bitmap();
}

bool M2MU32::Side::link(uint32_t id, uint32_t partner) {
  // A lone partner is kept as partner + 1, which must be neither 0 nor kSeveral.
  const bool storable = partner < kSeveral - 1;
  const uint32_t slot = slots.get(id);
  if (slot == 0 && storable) {
    slots.set(id, partner + 1);
    return true;
  }
  if (slot == kSeveral) {
    HybridSet& set = sets->find(id)->second;
    // The test also keeps a Small set of 3 from turning into a bitmap on a
    // repeated pair (HybridSet::add promotes a full array even for a held id).
    if (set.contains(partner)) return false;
    set.add(partner);
    return true;
  }
  if (slot == partner + 1 && slot != 0) return false;
  // A second partner (or an unstorable first one): the id moves to the map.
  // The set is complete before the slot says kSeveral, and overwriting a
  // present slot never fails, so a failed allocation leaves the side as it was
  // (a stray set, replaced on the next move).
  if (!sets) sets = std::make_unique<Sets>();
  HybridSet& set = (*sets)[id];
  if (slot == 0) {
    set = HybridSet::single(partner);
  } else {
    set = HybridSet::single(slot - 1);
    set.add(partner);
  }
  slots.set(id, kSeveral);
  return true;
}

bool M2MU32::Side::unlink(uint32_t id, uint32_t partner) {
  const uint32_t slot = slots.get(id);
  if (slot == 0) return false;
  if (slot != kSeveral) {
    if (slot != partner + 1) return false;
    slots.erase(id);
    return true;
  }
  auto it = sets->find(id);
  HybridSet& set = it->second;
  if (!set.contains(partner)) return false;
  set.remove(partner);
  // Back to a slot once one partner is left (a HybridSet keeps its variant,
  // so a set that was a bitmap would otherwise keep the bitmap).
  const size_t left = set.size();
  uint32_t lone = 0;
  if (left == 1) set.for_each([&](uint32_t p) { lone = p; });
  if (left == 0) {
    slots.erase(id);
  } else if (left == 1 && lone < kSeveral - 1) {
    slots.set(id, lone + 1);
  } else {
    return true;
  }
  sets->erase(it);
  if (sets->empty()) {
    sets.reset();
  } else {
    shrink_if_sparse(*sets);
  }
  return true;
}

void M2MU32::Side::drop(uint32_t id) {
  if (slots.get(id) == kSeveral) {
    sets->erase(id);
    if (sets->empty()) {
      sets.reset();
    } else {
      shrink_if_sparse(*sets);
    }
  }
  slots.erase(id);
}

size_t M2MU32::Side::memory_bytes() const {
  size_t n = slots.memory_bytes();
  if (sets) {
    const size_t cap = sets->capacity();
    n += malloc_block_bytes(sizeof(Sets)) +
         (cap ? malloc_block_bytes(cap * (sizeof(Sets::value_type) + 1) + 16) : 0);
    for (const auto& [id, set] : *sets) n += set.heap_bytes();
  }
  return n;
}

Bitmap M2MU32::Side::partners_of_many(const Bitmap& ids) const {
  const size_t held = slots.size();
  if (held == 0) return Bitmap();
  IdGather out;  // the sets stay in place: the caller holds the relation's lock
  // Reading a slot costs a few ns, probing a bitmap for an entry tens: walk
  // the input unless it is many times the side (all the members of an engine
  // against its few holders).
  if (ids.cardinality() > 8 * held) {
    slots.for_each([&](uint32_t id, uint32_t slot) {
      if (!ids.contains(id)) return;
      if (slot != kSeveral) {
        out.add(slot - 1);
      } else {
        out.add(set_of(id));
      }
    });
    return out.take();
  }
  // The input in batches: their slots in one pass, the lone partners packed
  // without a branch (slot - 1 is below kSeveral - 1 exactly for them), the
  // ids with several partners taken one by one.
  constexpr uint32_t kBatch = 256;
  uint32_t batch[kBatch], found[kBatch], lone[kBatch];
  IdSlots::Reader reader(slots);
  roaring_uint32_iterator_t it;
  roaring_init_iterator(ids.raw(), &it);
  for (;;) {
    const uint32_t n = roaring_read_uint32_iterator(&it, batch, kBatch);
    reader.get_many(batch, n, found);
    size_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t partner = found[i] - 1;
      lone[k] = partner;
      k += partner < kSeveral - 1;
      if (found[i] == kSeveral) out.add(set_of(batch[i]));
    }
    out.add(std::span<const uint32_t>(lone, k));
    if (n < kBatch) break;
  }
  return out.take();
}

void M2MU32::add(uint32_t parent, uint32_t child) {
  if (!down_.link(parent, child)) return;
  up_.link(child, parent);
  ++pairs_;
}

void M2MU32::add_parents(std::span<const uint32_t> parents, uint32_t child) {
  HybridSet* set = nullptr;  // the child's set once it has several parents
  for (uint32_t parent : parents) {
    if (!down_.link(parent, child)) continue;
    ++pairs_;
    if (set != nullptr) {
      set->add(parent);  // a new pair: not in the set
      continue;
    }
    up_.link(child, parent);
    // Stays valid: nothing else is inserted into up_'s sets in this loop.
    if (up_.slots.get(child) == kSeveral) set = &up_.sets->find(child)->second;
  }
}

void M2MU32::remove(uint32_t parent, uint32_t child) {
  if (!down_.unlink(parent, child)) return;
  up_.unlink(child, parent);
  --pairs_;
}

void M2MU32::retain_parents(const Bitmap& keep) {
  std::vector<uint32_t> dropped;
  down_.slots.for_each([&](uint32_t parent, uint32_t) {
    if (!keep.contains(parent)) dropped.push_back(parent);
  });
  std::vector<uint32_t> kids;
  for (uint32_t parent : dropped) {
    kids.clear();
    down_.for_partners(parent, down_.slots.get(parent), [&](uint32_t child) { kids.push_back(child); });
    for (uint32_t child : kids) up_.unlink(child, parent);
    down_.drop(parent);
    pairs_ -= kids.size();
  }
}

void M2MU32::merge_from(const M2MU32& other) {
  if (&other == this) return;
  other.down_.slots.for_each([&](uint32_t parent, uint32_t slot) {
    other.down_.for_partners(parent, slot, [&](uint32_t child) { add(parent, child); });
  });
}

}  // namespace quillon
