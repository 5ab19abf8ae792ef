// QueryMap: the value index of one attribute inside one engine. Each value
// kind goes to its own structure, each behind its own lock, so a query on
// strings never waits for a writer of numbers:
//   Int/Float -> numbers (bit-sliced ordered keys), Str -> strings (byte
//   positions), Bool -> bools, Ind and Unknown -> exact (sharded value map;
//   an Ind also goes to the nested engine), list/tuple/set -> their elements,
//   each under a synthetic id that maps back to the holder.
// Structures are created on first use: an attribute that only ever holds
// strings never allocates the 152 numeric slices.
//
// Lock order inside a QueryMap: strings -> numbers -> bools -> elements; the
// nested engine's locks come after all of these. The exact-value shards are
// leaf locks (held for one map operation, never while waiting for another
// lock), so a bulk writer may insert exact values while it holds the others.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/hash.h"
#include "core/base/sync.h"
#include "engine/index.h"
#include "engine/element_table.h"
#include "core/structures/boolean_bitmap/boolean_bitmap.h"
#include "core/structures/hybrid_set/hybrid_set.h"
#include "core/structures/ordered_bitmap/ordered_bitmap.h"
#include "core/structures/positional_bitmap/positional_bitmap.h"
#include "core/structures/shards/hashmap.h"
#include "engine/value.h"

namespace quillon {

class BulkQueryMapAdder;

using ExactMap = ShardedHashMap<PyValue, HybridSet, PyValueHash>;

// The ordered key of an Int or Float value; none for a NaN (either sign, any
// payload). Python orders NaN against nothing: every <, <=, >, >= and == with
// it is false and != is true, so a NaN has no place in an order and its key
// (above +inf, or below -inf with the sign bit set) must never reach the
// slices or the whole-number map. Every consumer of keys takes this optional,
// so none can forget the case: a NaN value is kept in NumberIndex::nans, and a
// NaN operand (eq, gt, ge, lt, le, a bt bound) matches no id.
std::optional<OrderedKey> number_key(const CastValue& number);

// GIL held: the elements of `iterable` (nothing for a dict), recursively,
// appended to `out`.
void expand_iterable(const PyIterable& iterable, std::vector<Element>& out);

// Strings of one attribute: byte positions for non-empty text, and the ids
// whose value is the empty string (which has no byte to place), so that
// eq(attr, "") is exact.
struct StringIndex {
  std::unique_ptr<PositionalBitmap> positions;
  Bitmap empties;
  PositionalBitmap& positions_or_create();
  bool is_empty() const { return empties.empty() && (!positions || positions->is_empty()); }
};

// Numbers of one attribute. The bit-sliced ordered keys answer comparisons
// and ranges, and equality on fractional numbers. Whole numbers (every int,
// and floats such as 3.0) also go to a map from key to the ids holding
// exactly that number, which answers their equality and membership with one
// probe instead of up to 76 slice intersections over the whole attribute
// (0.5 ms -> 0.03 ms for 1,000 hits among 1,000,000 ids; a B-tree store needs
// 0.27 ms). Fractional values stay out of the map: they are mostly distinct,
// so the map would cost ~100 bytes and a cache miss per value.
//
// NaN values have no key (see number_key) and are kept apart in `nans`, out of
// both: no comparison, range or equality can match them, while the ids stay
// recorded, so the attribute is not empty, a reduction trims them and a
// removal finds them. Negations (ne, not_) need nothing from this set: they
// take the candidates minus the ids that match, and a NaN matches nothing.
struct NumberIndex {
  struct KeyHash {
    size_t operator()(OrderedKey k) const {
      WordHasher h;
      h.add(static_cast<uint64_t>(k));
      h.add(static_cast<uint64_t>(k >> 64));
      return h.finish();
    }
  };
  // Whether the key is that of a whole number (finite, no fraction).
  static bool is_whole(OrderedKey key);

  std::unique_ptr<NumericalBitmap> slices;
  absl::flat_hash_map<OrderedKey, HybridSet, KeyHash> by_value;
  std::unique_ptr<Bitmap> nans;  // ids whose value is a NaN (no key); created by the first one

  // `key` as number_key gives it: none puts (takes) the id in (out of) nans.
  void insert(std::optional<OrderedKey> key, uint32_t id);
  // Staged into the slices (visible after flush); the value map and nans directly.
  void stage(std::optional<OrderedKey> key, uint32_t id);
  void remove(std::optional<OrderedKey> key, uint32_t id);
  void flush() {
    if (slices) slices->flush();
  }
  void retain(const Bitmap& keep);
  // Ids whose value equals key; none for no key (nothing equals a NaN).
  Bitmap get_eq(std::optional<OrderedKey> key) const;
  void add_nan(uint32_t id);
  bool is_empty() const { return (!slices || slices->is_empty()) && (!nans || nans->empty()); }
};

class QueryMap {
 public:
  explicit QueryMap(std::weak_ptr<IndexAPI> parent);
  ~QueryMap();
  QueryMap(const QueryMap&) = delete;
  QueryMap& operator=(const QueryMap&) = delete;

  // Indexes `value` under `id` by kind. `owner` is the engine holding this
  // map; nested children are queued on `descent`. May take the GIL (to expand
  // a container) while the caller holds the query_maps read lock. With
  // `bulk`, numbers, strings and booleans (container elements included) are
  // staged through that writer, which holds their locks; the caller then
  // guarantees `id` has no elements here yet.
  void insert_value(const PyValue& value, uint32_t id, IndexAPI& owner, Descent& descent,
                    const Ancestors& ancestors, BulkQueryMapAdder* bulk = nullptr);
  void insert_num_ordered(const CastValue& number, uint32_t id);
  void insert_str(std::string_view bytes, uint32_t id);
  void insert_bool(bool value, uint32_t id);
  void insert_exact(const PyValue& value, uint32_t id) { insert_exact(value, std::span<const uint32_t>(&id, 1)); }
  // Every id in `ids` under one exact value: one shard lookup.
  void insert_exact(const PyValue& value, std::span<const uint32_t> ids);

  // Bulk loading (see IndexAPI::bulk_add). Containers already expanded; no
  // holder has elements here yet. One id allocation and one element-table
  // lock for all of them; their values are staged through `bulk`, which
  // holds this map's writers.
  void insert_containers_bulk(const ExpandedContainers& containers, IndexAPI& engine, Descent& descent,
                              BulkQueryMapAdder& bulk);
  // Indexable values of many holders, as (holder, value), in holder order:
  // grouped by child, so each child's exact entry is found once and every
  // pair is recorded under one `paths` lock. The values must outlive the call.
  void insert_indexables_bulk(std::vector<std::pair<uint32_t, const PyValue*>>& rows, IndexAPI& engine,
                              Descent& descent);

  // Removes `id` under `value` from the structure of value's kind; elements of
  // a container are removed recursively and their ids freed.
  void remove_id(const PyValue& value, uint32_t id);
  // Drops value's exact entry when its set is empty.
  void drop_if_empty(const PyValue& value);
  // True when no structure holds any id.
  bool is_empty() const;

  // Replaces every synthetic element id in `ids` by its holder (one level).
  void unmask_ids(Bitmap& ids) const;

  // Read access for evaluation. A structure never created holds nothing.
  const ExactMap* exact_if_any() const { return exact_.load(std::memory_order_acquire); }
  RwLock<StringIndex> strings;
  RwLock<NumberIndex> numbers;
  RwLock<std::unique_ptr<BooleanBitmap>> bools;
  RwLock<ElementTable> elements;

  std::shared_ptr<IndexAPI> nested_if_any() const {
    IndexAPI* n = nested_.load(std::memory_order_acquire);
    return n ? n->shared_from_this() : nullptr;
  }
  std::shared_ptr<IndexAPI> nested_or_create();
  const std::weak_ptr<IndexAPI> parent;

  ExactMap& exact_or_create();

 private:
  void insert_elements(const std::vector<Element>& elements, uint32_t owner, IndexAPI& engine,
                       Descent& descent, const Ancestors& ancestors, BulkQueryMapAdder* bulk);
  // Container elements held under `eids` (one each): values, or the
  // elements of a nested container.
  void insert_element_values(std::span<const Element> elements, std::span<const uint32_t> eids, IndexAPI& engine,
                             Descent& descent, const Ancestors& ancestors, BulkQueryMapAdder* bulk);
  void insert_indexable(const StoredIndexable& child, uint32_t holder, IndexAPI& engine, Descent& descent,
                        const Ancestors& ancestors);
  void remove_elements(uint32_t owner);

  std::mutex create_mu_;  // creation of exact_ and nested_ only
  std::atomic<ExactMap*> exact_{nullptr};
  std::unique_ptr<ExactMap> exact_owner_;
  // Set once, under create_mu_, and kept until the map is destroyed; readers
  // go through the raw pointer. (libstdc++ 12's atomic<shared_ptr> releases
  // its internal lock with relaxed order, which is a data race.)
  std::atomic<IndexAPI*> nested_{nullptr};
  std::shared_ptr<IndexAPI> nested_owner_;
};

}  // namespace quillon
