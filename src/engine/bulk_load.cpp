// Bulk loading: IndexAPI::bulk_add.
//
// A load holds the engine's writers gate exclusively, so no assignment can
// update this engine while it runs, and works through the batch in steps:
//   read    lock the step's objects' `attributes` mutexes (tried only: an
//           object that is busy, or already a member, is left to the
//           one-by-one path after the load) and gather their values in
//           place, attribute by attribute (a list, tuple or set value is
//           indexed from its snapshot, converted when it was assigned, so
//           a load never needs the GIL);
//   store   items, then membership bits;
//   index   one attribute at a time through a bulk writer, which stages
//           numbers, strings and booleans and flushes them when the
//           attribute is done.
// Attributes are independent (each QueryMap has its own locks, element table
// and nested engine). With a second core, a helper thread indexes a step's
// attributes while this thread reads the next step; then both share what is
// left of the step. Each thread keeps the lock order (core/base/lock_rank.h) on its own:
// this one takes the gate, query_maps, allowed_items and items; the helper only a
// QueryMap's locks and then its nested engine's. The helper never touches
// Python, and the children it finds go on its own descent.
//
// Ctrl-C (with `interruptible`): checked between steps; the load stops
// after the steps started so far, completes them (their deferred objects and
// nested children too) and reports how many entries it handled.
//
// A failure while reading (a poisoned object) releases that step's locks
// normally (nothing of it was written yet), so it poisons nothing; the steps
// before it are completed (their deferred objects and nested children too)
// before it propagates. A failure while indexing poisons what it
// interrupted, as anywhere else.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <absl/container/flat_hash_map.h>

#include "engine/index.h"
#include "engine/delayed_query.h"
#include "engine/query.h"

namespace quillon {

namespace {

// Objects per step. Each attribute's flush at the end of a step costs a few
// milliseconds on wide string and number structures whatever the step size:
// 65536 objects spread that over enough values (1024 made loading 20%
// slower), while a step's scratch (a lock guard and a value pointer per
// attribute per object) stays under 300 bytes an object. Two steps are alive
// at a time.
constexpr size_t kBulkStep = 65536;

// Batches from this size get a helper thread: starting one costs ~50 us, a
// few percent of what indexing 1000 objects of a few attributes costs.
constexpr size_t kHelperFrom = 1000;

using Entry = IndexAPI::BatchEntry;
using Row = std::pair<uint32_t, const PyValue*>;  // object id, value in its locked map

struct Column {
  std::vector<Row> values;      // everything but containers
  std::vector<Row> containers;  // list, tuple, set and dict values
  size_t elements = 0;          // their top-level elements

  bool empty() const { return values.empty() && containers.empty(); }
  size_t cost() const { return values.size() + 2 * containers.size() + elements; }
};

// One step's objects, locked until their values are indexed.
struct Step {
  // By attribute id: only the attributes the step's objects have (ids are
  // process-wide; a vector by id would cost every name ever interned).
  absl::flat_hash_map<uint32_t, Column> columns;
  std::vector<decltype(IndexableState::attributes)::Guard> locked;
  // The locked objects' values as the engine indexes them (the rows point
  // here; a deque never moves what it holds).
  std::deque<PyValue> values;
  std::vector<const Entry*> entries;
  std::vector<uint32_t> order;  // attributes to index, heaviest first
  std::atomic<size_t> next{0};  // position in `order` of the next attribute to take

  void plan() {
    std::vector<std::pair<size_t, uint32_t>> by_cost;
    for (const auto& [attr, column] : columns)
      if (!column.empty()) by_cost.emplace_back(column.cost(), attr);
    std::sort(by_cost.begin(), by_cost.end(), std::greater<>());
    order.clear();
    for (const auto& [cost, attr] : by_cost) order.push_back(attr);
    next = 0;
  }
  // Stops anyone from taking another attribute.
  void close() { next = order.size(); }
  // Releases the objects and clears the scratch, keeping its capacity.
  void clear() {
    for (auto& [attr, c] : columns) {
      c.values.clear();
      c.containers.clear();
      c.elements = 0;
    }
    values.clear();
    locked.clear();
    entries.clear();
    order.clear();
    next = 0;
  }
};

class BulkLoader {
 public:
  BulkLoader(IndexAPI& engine, Descent& descent, std::vector<const Entry*>& one_by_one, bool with_helper)
      : engine_(engine), descent_(descent), one_by_one_(one_by_one), gate_(engine.writers.exclusive()) {
    // Membership changes only under the gate, which is ours now.
    members_before_ = engine.allowed_items->read()->clone();
    maps_.emplace(engine.query_maps->read());
    if (with_helper) {
      try {
        helper_.emplace([this] { helper_main(); });
      } catch (const std::system_error&) {
        // No thread to be had: this one does all the work.
      }
    }
  }

  ~BulkLoader() {
    // Only reached with work in flight when a failure propagates: let the
    // helper finish the attribute it holds, then stop it, before the steps'
    // object locks go.
    for (Step& s : steps_) s.close();
    if (helper_) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      helper_->join();
      descent_.take_all(helper_descent_);
    }
  }

  // Loads the batch; with a Ctrl-C pending (checked between steps), stops
  // after the steps started so far. Returns the number of entries handled.
  size_t run(std::span<const Entry> batch, InterruptCheck& interrupt) {
    Step* indexing = nullptr;  // started, maybe still being indexed by the helper
    for (size_t at = 0, n = 0; at < batch.size(); at += kBulkStep, ++n) {
      if (indexing && interrupt.requested()) {
        finish(*indexing);
        return at;
      }
      Step& step = steps_[n % 2];
      const size_t deferred_before = one_by_one_.size();
      try {
        read(step, batch.subspan(at, std::min(kBulkStep, batch.size() - at)));
      } catch (...) {
        // No exception is in flight inside the handler, so the guards
        // released here do not poison: nothing of this step was written,
        // and none of its objects is inserted one by one either.
        step.clear();
        one_by_one_.resize(deferred_before);
        if (indexing) finish(*indexing);
        maps_.reset();
        gate_.reset();
        throw;
      }
      if (indexing) finish(*indexing);
      store(step);
      start(step);
      indexing = &step;
    }
    if (indexing) finish(*indexing);
    return batch.size();
  }

 private:
  void read(Step& step, std::span<const Entry> entries) {
    for (const Entry& e : entries) {
      const uint32_t id = e.state->id;
      // Already a member (before this load, or earlier in it): re-adding
      // replaces its element ids, which the one-by-one path does. Retired
      // by an interrupted reduction: the one-by-one path finishes that first.
      if (members_before_.contains(id) || loaded_.contains(id) || engine_.is_retired(id)) {
        one_by_one_.push_back(&e);
        continue;
      }
      auto attrs = e.state->attributes.try_lock(kCannotRead);
      if (!attrs) {
        one_by_one_.push_back(&e);
        continue;
      }
      loaded_.add(id);
      (*attrs)->for_each([&](uint32_t attr, const AttrValue& kept) {
        const PyValue& value = step.values.emplace_back(kept.engine_value());
        Column& c = step.columns[attr];
        if (value.kind() == kIterable) {
          c.containers.emplace_back(id, &value);
          c.elements += std::get<PyIterable>(value.primitave).elements.size();
        } else {
          c.values.emplace_back(id, &value);
        }
      });
      step.locked.push_back(std::move(*attrs));
      step.entries.push_back(&e);
    }
  }

  // Slots for new attributes, then items and membership. Runs while nothing
  // is being indexed, so the slot table may grow under the helper's feet.
  void store(Step& step) {
    bool missing = false;
    for (const auto& [attr, c] : step.columns) missing |= !c.empty() && (*maps_)->find(attr) == nullptr;
    if (missing) {
      maps_.reset();
      {
        auto table = engine_.query_maps->write();
        for (const auto& [attr, c] : step.columns)
          if (!c.empty()) table->get_or_create(attr, engine_);
      }
      maps_.emplace(engine_.query_maps->read());
    }
    // Items before membership bits: a reader holding both read locks never
    // finds a member without its item.
    std::vector<uint32_t> ids;
    ids.reserve(step.entries.size());
    auto members = engine_.allowed_items->write();
    auto table = engine_.items->write();
    for (const Entry* e : step.entries) {
      table->store(e->state->id, StoredItem{e->python_handle});
      ids.push_back(e->state->id);
    }
    std::sort(ids.begin(), ids.end());
    members->add_many(ids);
    // As runs: objects' ids come in long consecutive stretches (fresh or
    // reused), and evaluation tells an answer inside the runs of members
    // without cutting it (Bitmap::covers). O(containers) a step.
    members->compact();
  }

  void start(Step& step) {
    step.plan();
    if (!helper_) {
      work(step, descent_);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      published_ = &step;
      helper_busy_ = true;
    }
    cv_.notify_all();
  }

  // Takes what is left of the step, waits for the helper to leave it, and
  // releases its objects.
  void finish(Step& step) {
    work(step, descent_);
    if (helper_) {
      std::exception_ptr failure;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !helper_busy_; });
        failure = std::exchange(helper_failure_, nullptr);
      }
      if (failure) std::rethrow_exception(failure);
    }
    step.clear();
  }

  void work(Step& step, Descent& descent) {
    for (size_t k; (k = step.next.fetch_add(1)) < step.order.size();) index(step, step.order[k], descent);
  }

  void helper_main() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || published_ != nullptr; });
      if (stop_) return;
      Step* step = std::exchange(published_, nullptr);
      lock.unlock();
      try {
        work(*step, helper_descent_);
      } catch (...) {
        step->close();
        lock.lock();
        helper_failure_ = std::current_exception();
        lock.unlock();
      }
      lock.lock();
      helper_busy_ = false;
      cv_.notify_all();
    }
  }

  void index(Step& step, uint32_t attr, Descent& descent) {
    Column& c = step.columns.find(attr)->second;
    QueryMap& qm = *(*maps_)->find(attr);
    std::vector<Row> nested;
    {
      BulkQueryMapAdder bulk(qm);  // flushed before its locks go, at the end of this block
      for (const auto& [id, value] : c.values) {
        if (value->kind() == kInd) {
          nested.emplace_back(id, value);  // grouped by child below
        } else {
          qm.insert_value(*value, id, engine_, descent, nullptr, &bulk);  // staged, or an exact value
        }
      }
      qm.insert_containers_bulk(c.containers, engine_, descent, bulk);
    }
    qm.insert_indexables_bulk(nested, engine_, descent);
  }

  IndexAPI& engine_;
  Descent& descent_;
  std::vector<const Entry*>& one_by_one_;
  // The gate, then query_maps; object mutexes are only tried, under both.
  std::optional<Gate::Exclusive> gate_;
  std::optional<RwLock<QueryMapTable>::ReadGuard> maps_;
  Bitmap members_before_;
  Bitmap loaded_;
  Step steps_[2];  // the one being read and the one being indexed

  // The helper thread and its hand-over. `mu_` guards the three fields below
  // it and is never held while waiting for anything else.
  std::mutex mu_;
  std::condition_variable cv_;
  Step* published_ = nullptr;  // a step the helper has yet to take
  bool helper_busy_ = false;   // from publishing a step until the helper leaves it
  bool stop_ = false;
  std::exception_ptr helper_failure_;
  Descent helper_descent_;     // the helper's alone while it runs
  std::optional<std::thread> helper_;  // last: started once everything above exists
};

}  // namespace

size_t IndexAPI::bulk_add(std::span<const BatchEntry> batch, bool interruptible) {
  if (batch.empty()) return 0;
  // Registration first, with no engine lock held (it takes object locks).
  const std::weak_ptr<IndexAPI> self = weak_from_this();
  for (const BatchEntry& e : batch) register_index(*e.state, self);
  Descent descent;
  std::vector<const BatchEntry*> one_by_one;
  std::exception_ptr failure;
  InterruptCheck interrupt(interruptible);
  size_t handled = 0;
  try {
    bool with_helper = batch.size() >= kHelperFrom && std::thread::hardware_concurrency() > 1;
    BulkLoader loader(*this, descent, one_by_one, with_helper);
    handled = loader.run(batch, interrupt);
  } catch (...) {
    // The loader is gone (its locks released, or poisoned if indexing
    // failed). The steps before the failure are complete: their deferred
    // objects and nested children are still inserted below.
    failure = std::current_exception();
  }
  // Objects that were busy or already members, then nested children: both
  // take object locks, so only once every engine lock is gone. Done also
  // after a Ctrl-C: they belong to the steps handled.
  try {
    for (const BatchEntry* e : one_by_one) insert_object(e->python_handle, e->state, descent);
    descent.drain();
  } catch (...) {
    // After a failure, a second one (a lock the first poisoned) says nothing new.
    if (!failure) throw;
  }
  if (failure) std::rethrow_exception(failure);
#if defined(__GLIBC__)
  // The two steps' scratch (~35 MB for full steps) is free again but stays
  // in the allocator's arenas, the helper's included; hand those pages back
  // (about 2 ms after a million objects).
  if (batch.size() >= kBulkStep) malloc_trim(0);
#endif
  return handled;
}

}  // namespace quillon
