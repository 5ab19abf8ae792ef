#include "engine/query.h"

#include <algorithm>
#include <cmath>

#include "core/base/failure.h"
#include "core/id_alloc.h"
#include "engine/delayed_query.h"

namespace quillon {

namespace {

// Engines torn down while another teardown is running on this thread are
// parked here and destroyed by the outermost one, so dropping a chain of
// nested engines of any depth uses constant C stack.
thread_local std::vector<std::shared_ptr<IndexAPI>>* DEFERRED_ENGINES = nullptr;

void release_nested(std::shared_ptr<IndexAPI> engine) {
  if (!engine) return;
  if (DEFERRED_ENGINES != nullptr) {
    DEFERRED_ENGINES->push_back(std::move(engine));
    return;
  }
  std::vector<std::shared_ptr<IndexAPI>> pending;
  DEFERRED_ENGINES = &pending;
  engine.reset();
  while (!pending.empty()) {
    auto next = std::move(pending.back());
    pending.pop_back();
    next.reset();
  }
  DEFERRED_ENGINES = nullptr;
}

}  // namespace

namespace {

// Runs f on the structure if one was made, and gives the structure back
// once it holds nothing: an attribute whose strings all left keeps no
// dictionary, positions or grams.
// A value indexed in one structure of its map, with no element, child or
// exact entry of its own.
bool is_flat(Kind k) { return k == kInt || k == kFloat || k == kStr || k == kBool || k == kMoment; }

template <typename T, typename F>
void change_if_made(Lazy<T>& box, F&& f) {
  T* t = box.if_made();
  if (t == nullptr) return;
  f(*t);
  bool holds_nothing;
  if constexpr (requires { t->is_empty(); }) {
    holds_nothing = t->is_empty();
  } else {
    holds_nothing = t->empty();
  }
  if (holds_nothing) box.reset();
}

}  // namespace

std::optional<OrderedKey> number_key(const CastValue& number) {
  if (auto* i = std::get_if<int64_t>(&number)) return ordered_key(*i);
  double d = std::get<double>(number);
  if (std::isnan(d)) return std::nullopt;
  return ordered_key(d);
}

void NumberIndex::add_nan(uint32_t id) {
  if (!nans) nans = std::make_unique<Bitmap>();
  nans->add(id);
}

void NumberIndex::insert(std::optional<OrderedKey> key, uint32_t id) {
  if (!key) {
    add_nan(id);
    return;
  }
  order.insert(*key, id);
  if (slices) {
    slices->insert(*key, id);
  } else {
    build_slices_if_due();
  }
}

void NumberIndex::build_slices_if_due() {
  if (slices || order.size() <= kSlicesFrom) return;
  slices = std::make_unique<NumericalBitmap>();
  order.for_each_pair([&](OrderedKey key, uint32_t id) { slices->stage(key, id); });
  slices->flush();
}

Bitmap NumberIndex::between(OrderedKey lo, OrderedKey hi, const Bitmap& candidates) const {
  if (lo > hi) return Bitmap();
  if (!slices) {
    Bitmap walked = *order.collect(lo, hi, SIZE_MAX);
    walked &= candidates;
    return walked;
  }
  Bitmap below;
  slices->get_lte_into_base(hi, below, candidates);
  Bitmap above;
  slices->get_gte_into_base(lo, above, below);
  return above;
}

void NumberIndex::stage(std::optional<OrderedKey> key, uint32_t id) {
  if (!key) {
    add_nan(id);
    return;
  }
  if (slices) slices->stage(*key, id);  // else built from the order at flush()
  order.stage(*key, id);
}

void NumberIndex::remove(std::optional<OrderedKey> key, uint32_t id) {
  if (!key) {
    if (nans) nans->remove(id);
    return;
  }
  if (slices) slices->remove(*key, id);
  order.remove(*key, id);
}

void NumberIndex::retain(const Bitmap& keep) {
  if (slices) slices->retain(keep);
  order.retain(keep);
  if (nans) *nans &= keep;
  if (moments)
    for (NumberOrder& o : *moments) o.retain(keep);
}

Bitmap NumberIndex::get_eq(std::optional<OrderedKey> key, const Bitmap* within) const {
  return key ? order.get_eq(*key, within) : Bitmap();
}

QueryMap::QueryMap(IndexAPI& owner) : depth_(owner.depth) {}

QueryMap::~QueryMap() {
  delete exact_.exchange(nullptr, std::memory_order_acquire);
  nested_.store(nullptr, std::memory_order_relaxed);
  release_nested(std::move(nested_owner_));
}

ExactMap& QueryMap::exact_or_create() {
  if (ExactMap* e = exact_.load(std::memory_order_acquire)) return *e;
  std::lock_guard<WordLock> lock(create_mu_);
  ExactMap* e = exact_.load(std::memory_order_relaxed);
  if (e == nullptr) {
    e = new ExactMap();
    exact_.store(e, std::memory_order_release);
  }
  return *e;
}

std::shared_ptr<IndexAPI> QueryMap::nested_or_create(IndexAPI& owner) {
  if (auto n = nested_if_any()) return n;
  std::lock_guard<WordLock> lock(create_mu_);
  if (!nested_owner_) {
    nested_owner_ = std::make_shared<IndexAPI>(owner.weak_from_this(), depth_ + 1);
    nested_.store(nested_owner_.get(), std::memory_order_release);
  }
  return nested_owner_;
}

void QueryMap::insert_num_ordered(const CastValue& number, uint32_t id) {
  (*numbers_.write()).make().insert(number_key(number), id);
}

void QueryMap::insert_str(const ShortString& text, uint32_t id) {
  (*strings_.write()).make().insert(text, id);
}

void QueryMap::insert_bool(bool value, uint32_t id) {
  auto g = bools_.write();
  if (!*g) *g = std::make_unique<BooleanBitmap>();
  (*g)->part(value).add(id);
}

void QueryMap::insert_exact(const PyValue& value, std::span<const uint32_t> ids) {
  if (ids.empty()) return;
  auto shard = exact_or_create().get_shard(value.hash);
  auto it = shard->find(value);
  if (it == shard->end()) {
    it = shard->emplace(value, HybridSet::single(ids.front())).first;
    ids = ids.subspan(1);
  }
  for (uint32_t id : ids) it->second.add(id);
}

void QueryMap::insert_value(const PyValue& value, uint32_t id, IndexAPI& owner, Descent& descent,
                            const Ancestors& ancestors, BulkQueryMapAdder* bulk) {
  if (is_flat(value.kind())) {
    if (bulk) {
      bulk->stage(value, id);
    } else {
      insert_flat(value, id);
    }
    return;
  }
  switch (value.kind()) {
    case kIterable: {
      // Re-adding the same object must not leave the previous element ids
      // behind (a bulk caller has checked there are none).
      if (!bulk) remove_elements(id);
      PendingContainers pending{{std::get<PyIterable>(value.primitave).elements, id}};
      insert_containers(pending, owner, descent, ancestors, bulk);
      break;
    }
    case kInd:
      // The holder -> child pair answers equality on the child (eq_raw); only
      // a pair the relation cannot take (a cycle) goes to the exact map.
      if (!insert_indexable(std::get<StoredIndexable>(value.primitave), id, owner, descent, ancestors))
        insert_exact(value, id);
      break;
    case kUnknown:
      insert_exact(value, id);
      break;
    default:  // flat values: above
      break;
  }
}

void QueryMap::insert_containers(PendingContainers& pending, IndexAPI& engine, Descent& descent,
                                 const Ancestors& ancestors, BulkQueryMapAdder* bulk) {
  while (!pending.empty()) {
    const PendingContainer c = pending.back();
    pending.pop_back();
    if (c.elements.empty()) continue;
    // One allocator and one table lock per container, not per element.
    absl::InlinedVector<uint32_t, 4> eids(c.elements.size());
    allocate_ids(std::span<uint32_t>(eids.data(), eids.size()));
    (*elements_.write()).make().add(c.holder, eids, c.elements);
    insert_element_values(c.elements.elements(), eids, engine, descent, ancestors, bulk, pending);
  }
}

void QueryMap::insert_element_values(std::span<const AttrValue> elements, std::span<const uint32_t> eids,
                                     IndexAPI& engine, Descent& descent, const Ancestors& ancestors,
                                     BulkQueryMapAdder* bulk, PendingContainers& pending) {
  for (size_t i = 0; i < elements.size(); ++i) {
    const AttrValue& e = elements[i];
    if (e.kind() == kIterable) {
      pending.push_back({e.snapshot(), eids[i]});
    } else {
      insert_value(e.engine_value(), eids[i], engine, descent, ancestors, bulk);
    }
  }
}

void QueryMap::insert_containers_bulk(std::span<const ContainerRow> rows, IndexAPI& engine, Descent& descent,
                                      BulkQueryMapAdder& bulk) {
  size_t count = 0;
  for (const auto& [holder, value] : rows) count += std::get<PyIterable>(value->primitave).elements.size();
  if (count == 0) return;
  std::vector<uint32_t> eids(count);
  allocate_ids(eids);
  (*elements_.write()).make().add_many(rows, eids);
  PendingContainers pending;
  std::span<const uint32_t> rest(eids);
  for (const auto& [holder, value] : rows) {
    std::span<const AttrValue> values = std::get<PyIterable>(value->primitave).elements.elements();
    insert_element_values(values, rest.first(values.size()), engine, descent, nullptr, &bulk, pending);
    rest = rest.subspan(values.size());
  }
  insert_containers(pending, engine, descent, nullptr, &bulk);
}

void QueryMap::insert_indexables_bulk(std::vector<std::pair<uint32_t, const PyValue*>>& rows, IndexAPI& engine,
                                      Descent& descent) {
  if (rows.empty()) return;
  if (!engine.parent.expired()) {
    // Below the top, each holder needs its own cycle guard.
    for (const auto& [holder, value] : rows) insert_value(*value, holder, engine, descent, nullptr);
    return;
  }
  // Group the holders by child in two passes (a step has many holders per
  // child): run r is child run_child[r] with holders [begin[r], begin[r+1]).
  absl::flat_hash_map<uint32_t, uint32_t, IdHash> run_of;  // child id -> run
  std::vector<uint32_t> run_child, run_size, row_run(rows.size());
  std::vector<const PyValue*> run_value;
  for (size_t i = 0; i < rows.size(); ++i) {
    const PyValue* value = rows[i].second;
    uint32_t child = std::get<StoredIndexable>(value->primitave).owned_handle->id;
    auto [it, fresh] = run_of.try_emplace(child, static_cast<uint32_t>(run_child.size()));
    if (fresh) {
      run_child.push_back(child);
      run_value.push_back(value);
      run_size.push_back(0);
    }
    row_run[i] = it->second;
    ++run_size[it->second];
  }
  const size_t runs = run_child.size();
  std::vector<uint32_t> begin(runs + 1, 0);
  for (size_t r = 0; r < runs; ++r) begin[r + 1] = begin[r] + run_size[r];
  std::vector<uint32_t> holders(rows.size());
  {
    std::vector<uint32_t> fill(begin.begin(), begin.end() - 1);
    for (size_t i = 0; i < rows.size(); ++i) holders[fill[row_run[i]]++] = rows[i].first;
  }
  auto holders_of = [&](size_t r) { return std::span<const uint32_t>(holders).subspan(begin[r], run_size[r]); };

  // At the top no child encloses its holder: every pair goes to the relation.
  std::shared_ptr<IndexAPI> nested = nested_or_create(engine);
  std::vector<size_t> first_seen;  // runs whose child the nested engine has yet to insert
  {
    auto paths = nested->paths->write();
    for (size_t r = 0; r < runs; ++r) {
      if (!paths->has_parents(run_child[r])) first_seen.push_back(r);
      paths->add_parents(holders_of(r), run_child[r]);
    }
  }
  for (size_t r : first_seen)
    descent.push(nested, std::get<StoredIndexable>(run_value[r]->primitave), holders[begin[r]], nullptr, nullptr);
}

bool QueryMap::insert_indexable(const StoredIndexable& child, uint32_t holder, IndexAPI& engine,
                                Descent& descent, const Ancestors& ancestors) {
  uint32_t c = child.owned_handle->id;
  // The descent's path and the enclosing holders are objects: a list element
  // stands for the object whose container holds it, so an object that holds
  // itself through an element (o.c = [o]) is seen as the cycle it is.
  const uint32_t holder_object = holding_object(holder);
  // A child that already encloses its holder (one of the holders above it in
  // this descent, or above the place a descent started below the top) would
  // make the descent loop: it is left to the exact map.
  std::shared_ptr<const Bitmap> base;
  if (ancestors) {
    if (ancestors->descent->on_path(c)) return false;
    base = ancestors->base;
  } else if (!engine.parent.expired()) {
    base = engine.enclosing_holders(holder_object);
  }
  if (base && base->contains(c)) return false;
  std::shared_ptr<IndexAPI> nested = nested_or_create(engine);
  bool present;
  {
    auto paths = nested->paths->write();
    present = paths->has_parents(c);
    paths->add(holder, c);
    if (holder != holder_object) paths->add_element_holder(holder, holder_object);
  }
  if (!present) {
    descent.push(nested, child, holder_object, ancestors, std::move(base));
  }
  return true;
}

uint32_t QueryMap::holding_object(uint32_t holder) const {
  auto table = elements_.read();
  uint32_t up;
  while (table->holder_of(holder, up)) holder = up;  // nested containers: element of an element
  return holder;
}

void QueryMap::remove_elements(uint32_t owner, Orphans* orphans) {
  // Nested containers hold their elements under their own element ids:
  // their lists are taken in turn (iteratively), and such an id is freed only
  // once its list is out of the table, so no concurrent insertion can reuse
  // it as a holder meanwhile.
  auto take = [&](uint32_t holder) {
    ElementTable::List list;
    change_if_made(*elements_.write(), [&](ElementTable& table) { list = table.take(holder); });
    return list;
  };
  absl::InlinedVector<ElementTable::List, 1> lists;
  lists.push_back(take(owner));
  while (!lists.empty()) {
    ElementTable::List list = std::move(lists.back());
    lists.pop_back();
    std::span<const AttrValue> values = list.values();
    std::span<const uint32_t> eids = list.eids();
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].kind() == kIterable) {
        lists.push_back(take(eids[i]));
      } else {
        const PyValue value = values[i].engine_value();
        remove_id(value, eids[i], orphans);
        drop_if_empty(value);
      }
      free_id(eids[i]);
    }
  }
}

bool QueryMap::replace_value(const PyValue& old, const PyValue& next, uint32_t id) {
  if (old.is_number() && next.is_number()) {
    const std::optional<OrderedKey> from = number_key(old.primitave), to = number_key(next.primitave);
    if (!from || !to) return false;
    auto g = numbers_.write();
    NumberIndex* n = (*g).if_made();
    if (n == nullptr || !n->holds(*from, id)) return false;
    if (n->slices) n->slices->replace(*from, *to, id);
    n->order.remove(*from, id);
    n->order.insert(*to, id);
    return true;
  }
  if (old.kind() == kStr && next.kind() == kStr) {
    const ShortString& from = std::get<ShortString>(old.primitave);
    const ShortString& to = std::get<ShortString>(next.primitave);
    if (from.empty() || to.empty()) return false;
    auto g = strings_.write();
    StringIndex* s = (*g).if_made();
    return s != nullptr && s->replace(from, to, id);
  }
  if (old.kind() == kIterable && next.kind() == kIterable) {
    return replace_elements(std::get<PyIterable>(old.primitave).elements,
                            std::get<PyIterable>(next.primitave).elements, id);
  }
  if (old.kind() == kBool && next.kind() == kBool) {
    auto g = bools_.write();
    const bool from = std::get<bool>(old.primitave), to = std::get<bool>(next.primitave);
    if (!*g || !(*g)->part(from).bitmap().contains(id)) return false;
    if (from != to) {
      (*g)->part(from).remove(id);
      (*g)->part(to).add(id);
    }
    return true;
  }
  return false;
}

bool QueryMap::replace_elements(const ElementSnapshot& from, const ElementSnapshot& to, uint32_t holder) {
  if (from.empty() || from.size() != to.size()) return false;
  std::span<const AttrValue> before = from.elements(), after = to.elements();
  for (size_t i = 0; i < before.size(); ++i)
    if (!is_flat(before[i].kind()) || !is_flat(after[i].kind())) return false;
  absl::InlinedVector<uint32_t, 4> eids;
  {
    auto g = elements_.write();
    ElementTable* table = (*g).if_made();
    if (table == nullptr || !table->swap_snapshot(holder, from, to, eids)) return false;
  }
  for (size_t i = 0; i < before.size(); ++i) {
    const PyValue a = before[i].engine_value(), b = after[i].engine_value();
    if (replace_value(a, b, eids[i])) continue;
    remove_id(a, eids[i]);
    insert_flat(b, eids[i]);
  }
  return true;
}

void QueryMap::insert_flat(const PyValue& value, uint32_t id) {
  switch (value.kind()) {
    case kInt:
    case kFloat: insert_num_ordered(value.primitave, id); break;
    case kStr: insert_str(std::get<ShortString>(value.primitave), id); break;
    case kBool: insert_bool(std::get<bool>(value.primitave), id); break;
    case kMoment: (*numbers_.write()).make().insert_moment(std::get<Moment>(value.primitave), id); break;
    default: fail("insert_flat: not a flat value");
  }
}

void QueryMap::remove_id(const PyValue& value, uint32_t id, Orphans* orphans) {
  switch (value.kind()) {
    case kInt:
    case kFloat: {
      change_if_made(*numbers_.write(), [&](NumberIndex& n) { n.remove(number_key(value.primitave), id); });
      break;
    }
    case kStr: {
      change_if_made(*strings_.write(),
                     [&](StringIndex& s) { s.remove(std::get<ShortString>(value.primitave).view(), id); });
      break;
    }
    case kBool: {
      auto g = bools_.write();
      if (*g) (*g)->part(std::get<bool>(value.primitave)).remove(id);
      break;
    }
    case kIterable:
      remove_elements(id, orphans);
      break;
    case kInd: {
      if (ExactMap* exact = exact_.load(std::memory_order_acquire)) {
        auto shard = exact->get_shard(value.hash);
        if (auto it = shard->find(value); it != shard->end()) it->second.remove(id);
      }
      // The holder no longer refers to the child. A child some other holder
      // still refers to stays; one left without a holder is released by the
      // caller (its membership, values and reference), as when its holder is
      // removed.
      if (auto nested = nested_if_any()) {
        const uint32_t child = std::get<StoredIndexable>(value.primitave).owned_handle->id;
        auto paths = nested->paths->write();
        paths->remove(id, child);
        if (orphans != nullptr && !paths->has_parents(child)) orphans->emplace_back(nested, child);
      }
      break;
    }
    case kUnknown:
      if (ExactMap* exact = exact_.load(std::memory_order_acquire)) {
        auto shard = exact->get_shard(value.hash);
        if (auto it = shard->find(value); it != shard->end()) it->second.remove(id);
      }
      break;
    case kMoment:
      change_if_made(*numbers_.write(), [&](NumberIndex& n) { n.remove_moment(std::get<Moment>(value.primitave), id); });
      break;
  }
}

void QueryMap::drop_if_empty(const PyValue& value) {
  if (value.kind() != kInd && value.kind() != kUnknown) return;
  ExactMap* exact = exact_.load(std::memory_order_acquire);
  if (exact == nullptr) return;
  auto shard = exact->get_shard(value.hash);
  if (auto it = shard->find(value); it != shard->end() && it->second.is_empty()) shard->erase(it);
}

bool QueryMap::is_empty() const {
  if (const ExactMap* exact = exact_if_any(); exact && !exact->is_empty()) return false;
  if (auto g = strings_.read(); !g->is_empty()) return false;
  if (auto g = numbers_.read(); !g->is_empty()) return false;
  if (auto g = bools_.read(); *g && !(*g)->is_empty()) return false;
  if (auto g = elements_.read(); !g->empty()) return false;
  if (auto n = nested_if_any(); n && !n->paths->read()->empty()) return false;
  return true;
}

void QueryMap::unmask_ids(Bitmap& ids) const {
  auto table = elements_.read();
  if (table->empty()) return;
  Bitmap masked = table->ids() & ids;
  if (masked.empty()) return;
  // Most often every id is an element's (a list attribute asked alone).
  if (masked.cardinality() == ids.cardinality()) {
    ids = Bitmap();
  } else {
    ids -= masked;
  }
  ElementTable::HolderReader holders(**table);
  uint32_t buf[1024];
  size_t n = 0;
  masked.for_each([&](uint32_t eid) {
    if (!holders.holder_of(eid, buf[n])) return;
    if (++n == 1024) {
      ids.add_many({buf, n});
      n = 0;
    }
  });
  ids.add_many({buf, n});
}

Bitmap QueryMap::eq_raw(const PyValue& v, const Bitmap* within) const {
  switch (v.kind()) {
    case kInt:
    case kFloat: {
      return numbers_.read()->get_eq(number_key(v.primitave), within);
    }
    case kStr: {
      return strings_.read()->exact_ids(std::get<ShortString>(v.primitave).view(), within);
    }
    case kBool: {
      auto g = bools_.read();
      if (!*g) return Bitmap();
      return copy_within((*g)->part(std::get<bool>(v.primitave)).bitmap(), within);
    }
    case kMoment: {
      const Moment& m = std::get<Moment>(v.primitave);
      auto g = numbers_.read();
      const NumberOrder* order = g->moment_order(m.clock);
      return order ? order->get_eq(ordered_key(m.key), within) : Bitmap();
    }
    default: {
      Bitmap out;
      if (const ExactMap* exact = exact_if_any()) {
        if (auto set = exact->get(v, v.hash)) out = std::move(*set).into_bitmap();
      }
      // An Indexable's holders are those of its pairs (the operand is alive,
      // so no other object holds its id), besides any the exact map keeps.
      if (v.kind() == kInd) {
        if (auto nested = nested_if_any()) {
          const uint32_t child = std::get<StoredIndexable>(v.primitave).owned_handle->id;
          out |= nested->paths->read()->parents_of(child);
        }
      }
      return out;
    }
  }
}

std::optional<uint64_t> QueryMap::eq_count(const PyValue& v) const {
  switch (v.kind()) {
    case kInt:
    case kFloat: {
      std::optional<OrderedKey> key = number_key(v.primitave);
      return key ? numbers_.read()->order.count_eq(*key) : 0;
    }
    case kStr: return strings_.read()->count_exact(std::get<ShortString>(v.primitave).view());
    case kBool: {
      auto g = bools_.read();
      return *g ? (*g)->part(std::get<bool>(v.primitave)).bitmap().cardinality() : 0;
    }
    case kMoment: {
      const Moment& m = std::get<Moment>(v.primitave);
      auto g = numbers_.read();
      const NumberOrder* order = g->moment_order(m.clock);
      return order ? order->count_eq(ordered_key(m.key)) : 0;
    }
    default: return std::nullopt;
  }
}

Bitmap QueryMap::compare_raw(const PyValue& v, const Bitmap& candidates, CompareFn fn) const {
  if (!v.is_number()) return Bitmap();
  std::optional<OrderedKey> key = number_key(v.primitave);
  if (!key) return Bitmap();  // nothing compares with a NaN
  // Without slices (a few numbers) ordered_raw walked the order and answered.
  auto g = numbers_.read();
  Bitmap out;
  if (g->slices) ((*g->slices).*fn)(*key, out, candidates);
  return out;
}

Bitmap QueryMap::string_raw(const PyValue& v, QueryExpr::Op op) const {
  using Op = QueryExpr::Op;
  if (v.kind() != kStr) return Bitmap();
  std::string_view needle = std::get<ShortString>(v.primitave).view();
  auto g = strings_.read();
  // Every string has the empty prefix, suffix and substring, "" included.
  if (needle.empty() || op == Op::StartsWi) return g->prefix_ids(needle);
  return op == Op::EndsWi ? g->suffix_ids(needle) : g->contains_ids(needle);
}

Bitmap QueryMap::between_raw(const PyValue& lower, const PyValue& upper, const Bitmap& candidates) const {
  if (!lower.is_number() || !upper.is_number()) fail("not yet implemented");
  std::optional<OrderedKey> lo = number_key(lower.primitave), hi = number_key(upper.primitave);
  if (!lo || !hi) return Bitmap();  // a NaN bound: lower <= x <= upper holds for no x
  return numbers_.read()->between(*lo, *hi, candidates);
}

std::optional<Bitmap> QueryMap::ordered_raw(const QueryExpr& q, const Bitmap& candidates) const {
  using Op = QueryExpr::Op;
  constexpr OrderedKey kLast = (OrderedKey{1} << kOrderedKeyBits) - 1;
  for (size_t i = 0; i < (q.op == Op::Bt ? 2 : 1); ++i)
    if (!q.values[i].is_number()) return std::nullopt;
  std::optional<OrderedKey> key = number_key(q.values[0].primitave);
  if (!key) return Bitmap();  // nothing compares with a NaN
  OrderedKey lo = 0, hi = kLast;
  switch (q.op) {
    case Op::Gt:
      if (*key == kLast) return Bitmap();
      lo = *key + 1;
      break;
    case Op::Ge: lo = *key; break;
    case Op::Lt:
      if (*key == 0) return Bitmap();
      hi = *key - 1;
      break;
    case Op::Le: hi = *key; break;
    case Op::Bt: {
      std::optional<OrderedKey> upper = number_key(q.values[1].primitave);
      if (!upper) return Bitmap();
      lo = *key;
      hi = *upper;
      break;
    }
    default: return std::nullopt;
  }
  // Elements join the candidates of the slices' answer, so their share
  // follows the attribute's numbers.
  const bool has_elements = !elements_.read()->empty();
  std::optional<Bitmap> walked;
  {
    auto g = numbers_.read();
    const uint64_t held = g->order.size();
    const uint64_t scanned = has_elements ? held : std::min(held, candidates.cardinality());
    const unsigned passes = q.op == Op::Bt ? 2 : 1;
    // Before the slices exist (a few numbers) the walk is the only answer.
    const size_t limit = g->slices ? walk_limit(scanned, passes) : SIZE_MAX;
    walked = g->order.collect(lo, hi, limit, walk_stretch(scanned, passes));
  }
  if (!walked || !has_elements) return walked;
  // At most the limit's ids, each looked up once: cheaper than unmask_ids'
  // intersection with every element id and the subtraction after it.
  Bitmap out;
  auto table = elements_.read();
  ElementTable::HolderReader holders(**table);
  uint32_t buf[1024];
  size_t n = 0;
  walked->for_each([&](uint32_t id) {
    if (!holders.holder_of(id, buf[n])) buf[n] = id;
    if (++n == 1024) {
      out.add_many({buf, n});
      n = 0;
    }
  });
  out.add_many({buf, n});
  return out;
}

std::optional<Bitmap> QueryMap::with_element_ids(const Bitmap& candidates) const {
  auto table = elements_.read();
  if (table->empty()) return std::nullopt;
  return candidates | table->ids();
}

std::optional<QueryMap::NestedKept> QueryMap::retain(const Bitmap& kept, std::vector<uint32_t>& freed) {
  Bitmap kept_here = kept.clone();
  {
    auto table = elements_.read();
    if (!table->empty()) kept_here |= table->kept(kept);
  }
  if (ExactMap* exact = exact_.load(std::memory_order_acquire)) {
    exact->for_each_shard_write([&](ExactMap::Map& shard) { retain_sets_in(shard, kept_here); });
  }
  change_if_made(*strings_.write(), [&](StringIndex& s) { s.retain(kept_here); });
  change_if_made(*numbers_.write(), [&](NumberIndex& n) { n.retain(kept_here); });
  if (auto g = bools_.write(); *g) (*g)->retain(kept_here);
  std::optional<NestedKept> nested_kept;
  if (auto nested = nested_if_any()) {
    // Pairs of removed holders (objects or element ids, which are freed
    // by the caller and may be handed out again) must not outlive them.
    Bitmap kept_children;
    {
      auto paths = nested->paths->write();
      paths->retain_parents(kept_here);
      kept_children = paths->children_of_many(kept_here);
    }
    nested_kept.emplace(NestedKept{std::move(nested), std::move(kept_children)});
  }
  change_if_made(*elements_.write(), [&](ElementTable& t) { t.retain(kept_here, freed); });
  return nested_kept;
}

// --- memory report ------------------------------------------------------

namespace {

// A flat hash map's slot array at its capacity (one control byte per slot,
// plus a group of them), and each value's own heap through `value_bytes`.
template <typename Map, typename ValueBytes>
size_t hash_map_bytes(const Map& map, ValueBytes&& value_bytes) {
  size_t n = map.capacity() ? malloc_block_bytes(map.capacity() * (sizeof(typename Map::value_type) + 1) + 16) : 0;
  for (const auto& [key, value] : map) n += value_bytes(key, value);
  return n;
}

// Heap bytes of an exact-map key: a long string's text, a snapshot's block is
// the attribute value's own.
size_t key_heap_bytes(const PyValue& v) {
  if (const auto* s = std::get_if<ShortString>(&v.primitave); s && !s->is_inline())
    return malloc_block_bytes(s->size() + 8);
  return 0;
}

}  // namespace

void QueryMap::add_memory(MemoryReport& out) const {
  out.maps += malloc_block_bytes(sizeof(QueryMap));
  if (auto box = numbers_.read(); const NumberIndex* g = (*box).if_made()) {
    out.maps += (*box).box_bytes();
    if (g->slices) out.number_slices += malloc_block_bytes(sizeof(NumericalBitmap)) + g->slices->memory_bytes() -
                                        sizeof(NumericalBitmap);
    out.number_order += g->order.memory_bytes();
    if (g->moments)
      for (const NumberOrder& o : *g->moments) out.number_order += o.memory_bytes();
    if (g->nans) out.nans += malloc_block_bytes(sizeof(Bitmap)) + g->nans->heap_bytes();
  }
  if (auto box = strings_.read(); const StringIndex* g = (*box).if_made()) {
    out.maps += (*box).box_bytes();
    if (g->positions) out.string_positions += malloc_block_bytes(sizeof(PositionalBitmap)) +
                                              g->positions->memory_bytes() - sizeof(PositionalBitmap);
    if (g->grams) out.string_grams += malloc_block_bytes(sizeof(GramIndex)) + g->grams->memory_bytes() - sizeof(GramIndex);
    out.string_dictionary += g->dictionary.memory_bytes();
    out.string_empties += g->empties.heap_bytes();
  }
  if (auto g = bools_.read(); *g) out.booleans += malloc_block_bytes(sizeof(BooleanBitmap)) + (*g)->memory_bytes() -
                                                  sizeof(BooleanBitmap);
  if (auto box = elements_.read(); const ElementTable* t = (*box).if_made()) {
    out.maps += (*box).box_bytes();
    out.elements += t->memory_bytes();
  }
  if (const ExactMap* exact = exact_if_any()) {
    out.exact += malloc_block_bytes(sizeof(ExactMap));
    exact->for_each_shard_read([&](const ExactMap::Map& shard) {
      out.exact += hash_map_bytes(shard, [](const PyValue& k, const HybridSet& s) {
        return key_heap_bytes(k) + s.heap_bytes();
      });
    });
  }
}

void IndexAPI::add_memory(MemoryReport& out) const {
  // Iterative over the nested engines: a chain of any depth uses constant
  // C stack.
  std::vector<std::shared_ptr<const IndexAPI>> pending{shared_from_this()};
  while (!pending.empty()) {
    std::shared_ptr<const IndexAPI> engine = std::move(pending.back());
    pending.pop_back();
    {
      auto maps = engine->query_maps->read();
      out.maps += maps->memory_bytes();
      maps->for_each([&](uint32_t, const QueryMap& qm) {
        qm.add_memory(out);
        if (auto n = qm.nested_if_any()) pending.push_back(std::move(n));
      });
    }
    out.items += engine->items->read()->memory_bytes();
    out.members += engine->allowed_items->read()->heap_bytes();
    out.paths += engine->paths->read()->memory_bytes();
  }
}

}  // namespace quillon
