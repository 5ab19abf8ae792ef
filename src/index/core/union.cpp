// Bulk loading and index union.
#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <span>
#include <vector>

#include "index/core/index.h"
#include "index/core/query/delayed_query.h"
#include "index/core/query/query.h"

namespace quillon {

namespace {

// Objects per step of a bulk load. Each step ends with a flush of every
// staging buffer it touched, which costs a few milliseconds on wide string
// and number structures whatever the step size: 65536 objects spread that
// over enough values (1024 per step made loading 20% slower), while the
// step's scratch (a lock guard and a value pointer per attribute per object,
// plus the expanded containers) stays near 300 bytes an object, ~18 MB.
constexpr size_t kBulkStep = 65536;

// Estimated cost (values, plus elements and holders of containers) from which
// a step indexes its attributes on two threads: starting one costs ~50 us,
// about what 500 values cost to index.
constexpr size_t kParallelCost = 4096;

// One bulk load: holds the engine's writers gate exclusively, so no
// assignment can update this engine while it runs, and loads the objects
// step by step, attribute by attribute.
//
// Each step locks its objects' `attributes` mutexes (tried only: an object
// that is busy, or already a member, is left to the one-by-one path after
// the load), reads their values in place, expands their containers under one
// GIL acquisition, then stores items and members and indexes one attribute at
// a time through a bulk writer. A failure while reading or expanding releases
// every lock normally (nothing of the step was written yet) before it
// propagates, so it poisons nothing.
class BulkLoader {
 public:
  BulkLoader(IndexAPI& engine, Descent& descent, std::vector<const IndexAPI::BatchEntry*>& one_by_one)
      : engine_(engine), descent_(descent), one_by_one_(one_by_one), gate_(engine.writers.write()) {
    // Membership changes only under the gate, which is ours now.
    members_before_ = engine.allowed_items->read()->clone();
    maps_.emplace(engine.query_maps->read());
  }

  void load(std::span<const IndexAPI::BatchEntry> step) {
    try {
      lock_and_read(step);
      expand_containers();
    } catch (...) {
      // Inside the handler no exception is in flight, so these guards
      // release without poisoning: nothing was written under them.
      reset_step();
      maps_.reset();
      gate_.reset();
      throw;
    }
    store_members();
    index_columns();
    reset_step();
  }

 private:
  using Row = std::pair<uint32_t, const PyValue*>;
  struct Column {
    std::vector<Row> values;       // everything but containers
    std::vector<Row> containers;   // list, tuple and set values, before expansion
    std::vector<QueryMap::Expanded> expanded;
    bool empty() const { return values.empty() && expanded.empty(); }
  };

  void lock_and_read(std::span<const IndexAPI::BatchEntry> step) {
    for (const IndexAPI::BatchEntry& e : step) {
      const uint32_t id = e.state->id;
      // Already a member (before this load, or earlier in it): re-adding
      // replaces its element ids, which the one-by-one path does.
      if (members_before_.contains(id) || loaded_.contains(id)) {
        one_by_one_.push_back(&e);
        continue;
      }
      auto attrs = e.state->attributes.try_lock(kCannotRead);
      if (!attrs) {
        one_by_one_.push_back(&e);
        continue;
      }
      loaded_.add(id);
      (*attrs)->for_each([&](uint32_t attr, const PyValue& value) {
        if (columns_.size() <= attr) columns_.resize(static_cast<size_t>(attr) + 1);
        auto& rows = value.kind() == kIterable ? columns_[attr].containers : columns_[attr].values;
        rows.emplace_back(id, &value);
      });
      locked_.push_back(std::move(*attrs));
      step_.push_back(&e);
    }
  }

  void expand_containers() {
    bool any = false;
    for (const Column& c : columns_) any |= !c.containers.empty();
    if (!any) return;
    GilAcquire gil;
    for (Column& c : columns_) {
      for (const auto& [id, value] : c.containers)
        c.expanded.emplace_back(id, expand_iterable(std::get<PyIterable>(value->primitave)));
    }
  }

  void store_members() {
    if (columns_.size() > (*maps_)->size()) {
      // New attributes: create their slots (and any gap below) under the
      // write lock; nothing else of ours is held at this point.
      maps_.reset();
      {
        auto table = engine_.query_maps->write();
        while (table->size() < columns_.size()) table->push_back(std::make_unique<QueryMap>(engine_.weak_from_this()));
      }
      maps_.emplace(engine_.query_maps->read());
    }
    // Items before membership bits: a reader holding both read locks never
    // finds a member without its item.
    std::vector<uint32_t> ids;
    ids.reserve(step_.size());
    {
      auto members = engine_.allowed_items->write();
      auto table = engine_.items->write();
      for (const IndexAPI::BatchEntry* e : step_) {
        table->slot(e->state->id) = StoredItem{e->python_handle, e->state};
        ids.push_back(e->state->id);
      }
      std::sort(ids.begin(), ids.end());
      members->add_many(ids);
    }
  }

  // Attributes are independent (each QueryMap has its own locks, element
  // table and nested engine), so a second thread indexes some of them when
  // the step is large enough to pay for starting it: each thread takes the
  // heaviest column left. It never touches Python; the children it finds are
  // queued on its own descent, handed to ours afterwards.
  void index_columns() {
    std::vector<std::pair<size_t, uint32_t>> order;  // (estimated cost, attribute)
    size_t total = 0;
    for (uint32_t attr = 0; attr < columns_.size(); ++attr) {
      const Column& c = columns_[attr];
      if (c.empty()) continue;
      size_t cost = c.values.size() + 2 * c.expanded.size();
      for (const auto& [holder, elements] : c.expanded) cost += elements.size();
      order.emplace_back(cost, attr);
      total += cost;
    }
    std::sort(order.begin(), order.end(), std::greater<>());
    std::atomic<size_t> next{0};
    auto work = [&](Descent& descent) {
      for (size_t k; (k = next.fetch_add(1)) < order.size();) index_column(order[k].second, descent);
    };
    std::optional<std::thread> helper;
    Descent helper_descent;
    std::exception_ptr helper_failure;
    if (order.size() > 1 && total >= kParallelCost && std::thread::hardware_concurrency() > 1) {
      try {
        helper.emplace([&] {
          try {
            work(helper_descent);
          } catch (...) {
            helper_failure = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        // No thread to be had: this one does all the work.
      }
    }
    try {
      work(descent_);
    } catch (...) {
      next = order.size();
      if (helper) helper->join();
      throw;
    }
    if (helper) helper->join();
    if (helper_failure) std::rethrow_exception(helper_failure);
    descent_.take_all(helper_descent);
  }

  void index_column(uint32_t attr, Descent& descent) {
    Column& c = columns_[attr];
    if (c.empty()) return;
    QueryMap& qm = *(**maps_)[attr];
    std::vector<Row> nested;
    {
      BulkQueryMapAdder bulk(qm);  // flushed before its locks go, at the end of this block
      for (const auto& [id, value] : c.values) {
        switch (value->kind()) {
          case kInt:
          case kFloat:
            bulk.stage_number(value->primitave, id);
            break;
          case kStr:
            bulk.stage_str(std::get<ShortString>(value->primitave).view(), id);
            break;
          case kBool:
            bulk.stage_bool(std::get<bool>(value->primitave), id);
            break;
          case kInd:
            nested.emplace_back(id, value);
            break;
          default:
            qm.insert_exact(*value, id);
            break;
        }
      }
      qm.insert_containers_bulk(c.expanded, engine_, descent, bulk);
    }
    qm.insert_indexables_bulk(nested, engine_, descent);
  }

  // Releases the step's object locks and clears its scratch, keeping capacity.
  void reset_step() {
    for (Column& c : columns_) {
      c.values.clear();
      c.containers.clear();
      c.expanded.clear();
    }
    locked_.clear();
    step_.clear();
  }

  IndexAPI& engine_;
  Descent& descent_;
  std::vector<const IndexAPI::BatchEntry*>& one_by_one_;
  // Lock order: the gate, then query_maps; object mutexes are only tried.
  std::optional<RwLock<char>::WriteGuard> gate_;
  std::optional<RwLock<QueryMapTable>::ReadGuard> maps_;
  Bitmap members_before_;
  Bitmap loaded_;
  std::vector<Column> columns_;  // by attribute id
  std::vector<Mutex<AttributeMap>::Guard> locked_;
  std::vector<const IndexAPI::BatchEntry*> step_;
};

}  // namespace

void IndexAPI::bulk_add(const std::vector<BatchEntry>& batch) {
  if (batch.empty()) return;
  // Registration first, with no engine lock held (it takes object locks).
  const std::weak_ptr<IndexAPI> self = weak_from_this();
  for (const BatchEntry& e : batch) register_index(*e.state, self);
  Descent descent;
  std::vector<const BatchEntry*> one_by_one;
  {
    BulkLoader loader(*this, descent, one_by_one);
    std::span<const BatchEntry> all(batch);
    for (size_t at = 0; at < all.size(); at += kBulkStep) loader.load(all.subspan(at, std::min(kBulkStep, all.size() - at)));
  }
  // Objects that were busy or already members, then nested children: both
  // take object locks, so only once every engine lock is gone.
  for (const BatchEntry* e : one_by_one) insert_object(e->python_handle, e->state, descent);
  descent.drain();
}

std::vector<IndexAPI::BatchEntry> IndexAPI::stored_objects(const RwLock<ItemTable>& items, const Bitmap& ids) {
  std::vector<BatchEntry> out;
  out.reserve(ids.cardinality());
  auto table = items.read();
  ids.for_each([&](uint32_t id) {
    const StoredItem* item = table->find(id);
    if (item && !item->is_placeholder()) out.push_back(BatchEntry{item->python_handle, item->owned_handle});
  });
  return out;
}

void IndexAPI::union_with(const IndexAPI& other) {
  if (&other == this) return;
  // Re-insert other's members through the bulk path: the result is exactly an
  // index built from both sets (value indexes, nested paths, list elements,
  // attributes only `other` had), and every gained object lists this engine,
  // so later assignments update it. other's locks are released before any of
  // ours is taken, so two opposite unions cannot deadlock.
  std::vector<BatchEntry> batch;
  {
    auto members = other.allowed_items->read();
    batch = stored_objects(*other.items, *members);
  }
  bulk_add(batch);
}

}  // namespace quillon
