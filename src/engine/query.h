// QueryMap: the value index of one attribute inside one engine. Each value
// kind goes to its own structure, each behind its own lock, so a query on
// strings never waits for a writer of numbers:
//   Int/Float -> numbers (bit-sliced ordered keys and the keys in order), Str -> strings (byte
//   positions or grams, and a sorted dictionary), Bool -> bools, Unknown -> exact (sharded value
//   map), Ind -> the nested engine and its holder -> child pairs (the exact map only for a child
//   that encloses its holder), list/tuple/set -> their elements,
//   each under a synthetic id that maps back to the holder.
// Structures are created on first use: an attribute that only ever holds
// strings never allocates the 152 numeric slices.
//
// The locks are private: every read and write under them is a method below
// or the bulk writer's (engine/delayed_query.h, a friend). Their ranks
// (core/base/lock_rank.h) are given beside them; the nested engine's locks
// come after all of them, and the exact-value shards are leaves (held for
// one map operation), which a bulk writer may take while it holds the others.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/bitmap.h"
#include "core/base/hash.h"
#include "core/base/id_group.h"
#include "core/base/lazy.h"
#include "core/base/sync.h"
#include "engine/index.h"
#include "engine/element_table.h"
#include "engine/string_index.h"
#include "core/structures/boolean_bitmap/boolean_bitmap.h"
#include "core/structures/hybrid_set/hybrid_set.h"
#include "core/structures/number_order/number_order.h"
#include "core/structures/ordered_bitmap/ordered_bitmap.h"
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

// Numbers of one attribute, in two structures kept in step on every write:
// the bit-sliced ordered keys, which answer broad comparisons and ranges at a
// cost that follows the attribute's size (76 slice operations over all its
// ids: 1.8 ms for 1,000,000 floats), and the same numbers in key order
// (NumberOrder), which answers equality and ranges with few hits in
// O(log n + hits). A comparison or range walks the order first and gives up
// past a limit (see QueryMap::ordered_raw), so a broad one costs the slices
// plus a small fraction of them.
//
// NaN values have no key (see number_key) and are kept apart in `nans`, out of
// both: no comparison, range or equality can match them, while the ids stay
// recorded, so the attribute is not empty, a reduction trims them and a
// removal finds them. Negations (ne, not_) need nothing from this set: they
// take the candidates minus the ids that match, and a NaN matches nothing.
struct NumberIndex {
  // Created once the attribute holds more than kSlicesFrom numbers: until
  // then the order answers every question by walking all of them (a few
  // microseconds), and the 152 empty slices (18 KiB) are not paid for. An
  // attribute of one nested object of a chain holds one number.
  static constexpr size_t kSlicesFrom = 64;
  std::unique_ptr<NumericalBitmap> slices;
  NumberOrder order;
  std::unique_ptr<Bitmap> nans;  // ids whose value is a NaN (no key); created by the first one

  // `key` as number_key gives it: none puts (takes) the id in (out of) nans.
  void insert(std::optional<OrderedKey> key, uint32_t id);
  // Staged into both structures (visible after flush); nans directly.
  void stage(std::optional<OrderedKey> key, uint32_t id);
  void remove(std::optional<OrderedKey> key, uint32_t id);
  void flush() {
    order.flush();
    if (slices) {
      slices->flush();
    } else {
      build_slices_if_due();
    }
  }
  // Ids whose key is in [lo, hi], or that compare with `key` as `fn` asks,
  // among `candidates`: the slices' answer, or the order's walk before the
  // slices exist.
  Bitmap between(OrderedKey lo, OrderedKey hi, const Bitmap& candidates) const;
  void retain(const Bitmap& keep);
  // Ids whose value equals key; none for no key (nothing equals a NaN).
  Bitmap get_eq(std::optional<OrderedKey> key, const Bitmap* within = nullptr) const;
  void add_nan(uint32_t id);
  bool is_empty() const {
    return order.size() == 0 && (!slices || slices->is_empty()) && (!nans || nans->empty()) && !holds_moments();
  }
  // Whether `id` is held under `key`.
  bool holds(OrderedKey key, uint32_t id) const {
    return slices ? slices->contains(id) : order.get_eq(key).contains(id);
  }

  // Dates and datetimes (engine/value.h, Moment): one order per clock, keyed
  // by ordered_key(key), created by the first one and guarded by the same
  // lock (engine/moments.cpp). No slices: a comparison or range walks the
  // order, so it costs what it finds.
  std::unique_ptr<std::array<NumberOrder, 3>> moments;
  void insert_moment(const Moment& m, uint32_t id);
  void remove_moment(const Moment& m, uint32_t id);
  // The order of one clock; null when no such value was ever held.
  const NumberOrder* moment_order(Clock clock) const {
    return moments ? &(*moments)[static_cast<size_t>(clock)] : nullptr;
  }
  bool holds_moments() const {
    return moments && ((*moments)[0].size() + (*moments)[1].size() + (*moments)[2].size()) > 0;
  }

 private:
  // Builds the slices from the order once it passes kSlicesFrom numbers.
  void build_slices_if_due();
};

// A value met by QueryMap::walk_ordered: a number (its ordered key), a
// string (its UTF-8 text, valid during the call only) or a date or datetime
// (its clock, and the ordered key of its Moment key).
struct WalkedValue {
  enum Kind : uint8_t { kNumber, kText, kMoment } kind;
  OrderedKey key;         // numbers, moments
  std::string_view text;  // strings ("" included)
  Clock clock = Clock::kDate;
};

class QueryMap {
 public:
  // `owner`: the engine holding this map, whose depth ranks its locks.
  explicit QueryMap(IndexAPI& owner);
  ~QueryMap();
  QueryMap(const QueryMap&) = delete;
  QueryMap& operator=(const QueryMap&) = delete;

  // Indexes `value` under `id` by kind. `owner` is the engine holding this
  // map; nested children are queued on `descent`. A container is indexed
  // from its snapshot, iteratively; no Python code runs. With `bulk`,
  // numbers, strings and booleans (container elements included) are staged
  // through that writer, which holds their locks; the caller then
  // guarantees `id` has no elements here yet.
  void insert_value(const PyValue& value, uint32_t id, IndexAPI& owner, Descent& descent,
                    const Ancestors& ancestors, BulkQueryMapAdder* bulk = nullptr);
  void insert_num_ordered(const CastValue& number, uint32_t id);
  void insert_str(const ShortString& text, uint32_t id);
  void insert_bool(bool value, uint32_t id);
  void insert_exact(const PyValue& value, uint32_t id) { insert_exact(value, std::span<const uint32_t>(&id, 1)); }
  // Every id in `ids` under one exact value: one shard lookup.
  void insert_exact(const PyValue& value, std::span<const uint32_t> ids);

  // Bulk loading (see IndexAPI::bulk_add): the container values of many
  // holders, none of which has elements here yet. One id allocation and one
  // element-table lock for all their top-level elements; the values are
  // staged through `bulk`, which holds this map's writers.
  void insert_containers_bulk(std::span<const ContainerRow> rows, IndexAPI& engine, Descent& descent,
                              BulkQueryMapAdder& bulk);
  // Indexable values of many holders, as (holder, value), in holder order:
  // grouped by child, so each child is looked up once and every pair is
  // recorded under one `paths` lock. The values must outlive the call.
  void insert_indexables_bulk(std::vector<std::pair<uint32_t, const PyValue*>>& rows, IndexAPI& engine,
                              Descent& descent);

  // Removes `id` under `value` from the structure of value's kind; elements of
  // a container (nested ones included, iteratively) are removed and their
  // ids freed. An Indexable's holder -> child pair goes; a child left with no
  // holder is appended to `orphans` (when given) for the caller to release.
  void remove_id(const PyValue& value, uint32_t id, Orphans* orphans = nullptr);
  // An assignment of `next` where `id` holds `old`, in one critical section
  // of one structure, when both are numbers (neither a NaN), both non-empty
  // strings or both bools: only the bit positions (bytes) where the two
  // differ are written. Two containers of the same length whose elements are
  // all numbers, strings, bools or dates keep their element ids, and each
  // element moves as a value of its own would. False, with nothing changed, for any other pair, or
  // when `id` is not indexed here; the caller then removes and inserts.
  bool replace_value(const PyValue& old, const PyValue& next, uint32_t id);
  // Drops value's exact entry when its set is empty.
  void drop_if_empty(const PyValue& value);
  // True when no structure holds any id.
  bool is_empty() const;

  // Replaces every synthetic element id in `ids` by its holder (one level).
  void unmask_ids(Bitmap& ids) const;

  // Reads for evaluation, each under the read lock of the one structure it
  // reads; element ids are returned as stored (see unmask_ids). A structure
  // never created holds nothing.
  // With `within` (only where no element is held here: an element's id is
  // not its holder's), a value held by more ids than `within` may come cut
  // to it: a conjunction's running result pays for its own size, not for
  // the value's.
  Bitmap eq_raw(const PyValue& v, const Bitmap* within = nullptr) const;
  // How many ids hold `v` as stored, without making their set: numbers,
  // strings, bools and dates; nothing for any other kind.
  std::optional<uint64_t> eq_count(const PyValue& v) const;
  // `fn` is one of NumericalBitmap's get_{gt,gte,lt,lte}_into_base; nothing
  // for a value that is not a number.
  using CompareFn = void (NumericalBitmap::*)(OrderedKey, Bitmap&, const Bitmap&) const;
  Bitmap compare_raw(const PyValue& v, const Bitmap& candidates, CompareFn fn) const;
  // Both bounds included; fails with InternalFailure unless both are numbers.
  Bitmap between_raw(const PyValue& lower, const PyValue& upper, const Bitmap& candidates) const;
  // Gt, Ge, Lt, Le or Bt on numbers, answered by walking the keys in order:
  // the ids in range with element ids replaced by their holders (one level,
  // as unmask_ids does; not cut to the candidates), or nothing when the walk
  // passes its limit or an operand is not a number (the caller then asks
  // compare_raw or between_raw). A NaN operand gives the empty set. The
  // limit is a share of what the slices would scan (the attribute's numbers,
  // or fewer candidates when the attribute holds no element), so a broad
  // range wastes at most a small fraction of the slices' cost; before the
  // slices exist the walk has no limit. Takes the
  // elements lock, the numbers lock, then the elements lock again, one at a
  // time.
  std::optional<Bitmap> ordered_raw(const QueryExpr& q, const Bitmap& candidates) const;
  // The walk's limit when the slices' answer would make `passes` passes
  // (one per bound) over `scanned` ids. A pass costs about 0.5 ns per id
  // (0.4 to 0.7 ms for 1,000,000 floats), a walked hit about 13 ns, so a walk
  // given up at the limit adds about a tenth to the slices' answer (measured:
  // 0.1 to 0.2 ms on 1.3 to 1.9 ms for broad ranges over 1,000,000 floats).
  static size_t walk_limit(uint64_t scanned, unsigned passes) {
    return std::max<uint64_t>(kMinWalk, passes * scanned / kIdsPerWalkedHit);
  }
  // Past the limit, a walk whose projected hits are within this goes on
  // (NumberOrder::collect): near the point where walking the hits costs what
  // the slices' passes cost (about 26 ids a hit by the figures above; 16
  // leaves room for a projection from the dense end of a skewed range: 2,713
  // sizes of Debian's 64,000 packages, projected at 4,800, walked in 35 us
  // where the slices took 100 us).
  static size_t walk_stretch(uint64_t scanned, unsigned passes) {
    return std::max<uint64_t>(kMinWalk, passes * scanned / kIdsPerStretchedHit);
  }
  static constexpr uint64_t kIdsPerWalkedHit = 128;
  static constexpr uint64_t kIdsPerStretchedHit = 16;
  static constexpr uint64_t kMinWalk = 64;
  // Numbers in key order, then "" and the other strings in byte order
  // (code-point order), then dates, naive datetimes and aware datetimes, each
  // clock in order, one group of ids per distinct value, ids as stored
  // (element ids included); with `descending`, the same groups in the
  // opposite order, ids of a group still ascending. NaNs, bools and exact
  // values are not walked. Holds the strings and numbers read
  // locks for the whole walk, so no id is met twice. Stops when f returns
  // false, and then returns false. Defined in engine/ordering.cpp.
  bool walk_ordered(bool descending, absl::FunctionRef<bool(const WalkedValue&, const IdGroup&)> f) const;
  // The ids holding `value` as a bool, element ids included (as stored).
  // Defined in engine/ordering.cpp.
  Bitmap bool_ids(bool value) const;
  // Whether any list, tuple or set element is indexed here.
  bool holds_elements() const { return !elements_.read()->empty(); }
  // Gt, Ge, Lt, Le (operand `a`) or Bt (bounds `a`, `b`, both included) over
  // the strings, in Python's order of str (code points; "" first): ids as
  // stored, element ids included. Under the strings read lock; cost
  // O(log n) plus the strings in range and their ids. Defined in
  // engine/text_range.cpp.
  Bitmap text_range_raw(QueryExpr::Op op, std::string_view a, std::string_view b = {}) const;
  // Gt, Ge, Lt, Le (operand `a`) or Bt (bounds `a`, `b`, both included) over
  // the dates and datetimes of a's clock; nothing when b's clock differs.
  // Ids as stored (element ids included), walked in order under the numbers
  // read lock. Defined in engine/moments.cpp.
  Bitmap moment_range_raw(QueryExpr::Op op, const Moment& a, const Moment* b = nullptr) const;
  // StartsWi, EndsWi or Contains; nothing for a needle that is not a str.
  Bitmap string_raw(const PyValue& needle, QueryExpr::Op op) const;
  // `candidates` with every element id added, or nothing when the attribute
  // holds no element (so the caller can use the candidates as they are).
  std::optional<Bitmap> with_element_ids(const Bitmap& candidates) const;

  // In-place reduction: keeps only what the holders in `kept` (and the
  // elements whose outermost holder is in `kept`) hold, drops the nested
  // pairs of the other holders, and appends the ids of the dropped elements
  // to `freed` (for the caller to hand back once no structure holds them).
  // Returns the nested engine, if any, with the children a kept holder still
  // refers to. The caller holds the owner's writers gate exclusively.
  struct NestedKept {
    std::shared_ptr<IndexAPI> engine;
    Bitmap kept;
  };
  std::optional<NestedKept> retain(const Bitmap& kept, std::vector<uint32_t>& freed);

  std::shared_ptr<IndexAPI> nested_if_any() const {
    IndexAPI* n = nested_.load(std::memory_order_acquire);
    return n ? n->shared_from_this() : nullptr;
  }

  // Adds the heap bytes of this attribute's structures to `out` (not those of
  // the nested engine: see IndexAPI::add_memory), each under its read lock.
  void add_memory(MemoryReport& out) const;

 private:
  // Takes strings, numbers and bools for its whole life.
  friend class BulkQueryMapAdder;

  // A container whose elements are yet to be indexed under `holder`. The
  // snapshot belongs to a value the caller keeps alive.
  struct PendingContainer {
    ElementSnapshot elements;  // shared: a nested one is held by its element only
    uint32_t holder;
  };
  using PendingContainers = absl::InlinedVector<PendingContainer, 2>;
  // Indexes the pending containers and every container nested in them, one
  // container at a time (iterative: constant C stack at any nesting).
  void insert_containers(PendingContainers& pending, IndexAPI& engine, Descent& descent,
                         const Ancestors& ancestors, BulkQueryMapAdder* bulk);
  // Container elements held under `eids` (one each): values are indexed,
  // nested containers queued on `pending`.
  void insert_element_values(std::span<const AttrValue> elements, std::span<const uint32_t> eids, IndexAPI& engine,
                             Descent& descent, const Ancestors& ancestors, BulkQueryMapAdder* bulk,
                             PendingContainers& pending);
  // `holder` itself, or the object whose container holds the element `holder`.
  uint32_t holding_object(uint32_t holder) const;
  // Records the holder -> child pair and queues a child met for the first
  // time; false, with nothing recorded, for a child that encloses its holder.
  bool insert_indexable(const StoredIndexable& child, uint32_t holder, IndexAPI& engine, Descent& descent,
                        const Ancestors& ancestors);
  void remove_elements(uint32_t owner, Orphans* orphans = nullptr);
  // replace_value for two containers (see there); false, with nothing
  // changed, unless `holder`'s elements are `from`.
  bool replace_elements(const ElementSnapshot& from, const ElementSnapshot& to, uint32_t holder);
  // Indexes an int, float, str, bool or date under `id`.
  void insert_flat(const PyValue& value, uint32_t id);
  const ExactMap* exact_if_any() const { return exact_.load(std::memory_order_acquire); }
  ExactMap& exact_or_create();
  // The nested engine, made under `owner` (this map's engine) if missing.
  std::shared_ptr<IndexAPI> nested_or_create(IndexAPI& owner);

  const uint32_t depth_;  // the owner's
  // Creation of exact_ and nested_ only. Not ranked: a leaf (creating either
  // takes no lock), and a failure cannot leave anything half-built to poison.
  WordLock create_mu_;
  // One-word locks: an attribute holding one value (each level of a chain of
  // nested objects) paid 224 bytes for four std::shared_mutex.
  // Each structure is made by the first value of its kind (Lazy); reads of
  // one never made see an empty one.
  RwLock<Lazy<StringIndex>, WordRwLock> strings_{LockSpec{LockRank::kStrings, "strings", depth_}};
  RwLock<Lazy<NumberIndex>, WordRwLock> numbers_{LockSpec{LockRank::kNumbers, "numbers", depth_}};
  RwLock<std::unique_ptr<BooleanBitmap>, WordRwLock> bools_{LockSpec{LockRank::kBools, "bools", depth_}};
  RwLock<Lazy<ElementTable>, WordRwLock> elements_{LockSpec{LockRank::kElements, "elements", depth_}};
  std::atomic<ExactMap*> exact_{nullptr};  // owned: deleted with the map
  // Set once, under create_mu_, and kept until the map is destroyed; readers
  // go through the raw pointer. (libstdc++ 12's atomic<shared_ptr> releases
  // its internal lock with relaxed order, which is a data race.)
  std::atomic<IndexAPI*> nested_{nullptr};
  std::shared_ptr<IndexAPI> nested_owner_;
};

}  // namespace quillon
