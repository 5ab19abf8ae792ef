// Differential fuzz target over the Python-free structures: random operation
// sequences on the id sets (CenteredArray, HybridSet), the ordered bitmap
// (NumericalBitmap and its keys), the positional bitmap (strings) and the
// parent/child relation (M2MU32), each checked after every operation against
// a std::set / std::map shadow. A disagreement aborts with a message; the
// sanitizers report the rest.
//
// Built two ways (see the fuzz section of the Makefile): with clang and
// -fsanitize=fuzzer,address,undefined as a libFuzzer target, and with
// -DQUILLON_FUZZ_REPLAY as a plain program (any compiler) that runs the inputs
// named on its command line, which is how `make test` replays the corpus.
//
// The decoder never fails: any byte string is a program, and past the end of
// the input every choice reads as 0.

// The structures under test. Their paths are listed here and in the
// FUZZ_CORE_SOURCES variable of the Makefile, nowhere else.
#include "core/base/bitmap.h"
#include "core/base/failure.h"
#include "core/structures/centered_array/centered_array.h"
#include "core/structures/hybrid_set/hybrid_set.h"
#include "core/structures/m2m/m2m.h"
#include "core/structures/ordered_bitmap/ordered_bitmap.h"
#include "core/structures/positional_bitmap/positional_bitmap.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using quillon::Bitmap;
using quillon::CenteredArray;
using quillon::HybridSet;
using quillon::InternalFailure;
using quillon::M2MU32;
using quillon::NumericalBitmap;
using quillon::OrderedKey;
using quillon::PositionalBitmap;
using IdSet = std::set<uint32_t>;

// Prints to stderr and aborts instead of returning an error, so libFuzzer records the input as a
// crash and the replay program stops at the first mismatch.
[[noreturn]] void disagree(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "structures_fuzz: disagreement: %s %s\n", what, detail.c_str());
  std::abort();
}

// The detail argument sits inside the failing branch, so strings built with show() or text() cost
// nothing while the condition holds. The ## drops the comma when no detail is given.
#define CHECK(cond, ...)                         \
  do {                                           \
    if (!(cond)) disagree(#cond, ##__VA_ARGS__); \
  } while (0)

// Reads choices from the bytes; past the end every choice is 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool exhausted() const { return pos_ >= size_; }
  // Past the end it yields 0 but still advances pos_, so exhausted() stays true once reached.
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : (pos_++, 0); }
  // A bound of 0 or 1 consumes no input, a bound up to 256 takes one byte, and a larger one takes
  // four. For example, below(24) on the byte 50 gives 50 % 24 = 2. The result is below n except
  // for n = 0, which gives 0, so callers check that a container is non-empty before indexing into
  // it.
  uint32_t below(uint32_t n) {
    if (n <= 1) return 0;
    if (n <= 256) return byte() % n;
    uint32_t v = byte() | uint32_t{byte()} << 8 | uint32_t{byte()} << 16 | uint32_t{byte()} << 24;
    return v % n;
  }
  // Each byte is read in its own loop step, lowest first: the bytes 1, 2 and then six zeros give 1
  // + 2 * 256 = 513.
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{byte()} << (8 * i);
    return v;
  }
  // True about once in n. Past the end of the input it is always true, because below() then
  // returns 0.
  bool chance(uint32_t n) { return below(n) == 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Ids from a few clusters so they collide, and across roaring's 65536-id
// container boundaries.
uint32_t gen_id(Input& in) {
  // Case 0 spans 65530 to 65541, on both sides of 65536, and case 1 takes the eight largest 32-bit
  // ids. Case 3 picks one of the first four ids of one of the first four containers. The default
  // covers four of the eight choices and stays within 0 to 23, so repeated adds, removes and
  // lookups often meet the same id.
  switch (in.below(8)) {
    case 0: return 65530 + in.below(12);
    case 1: return 0xffffffffu - in.below(8);
    case 2: return in.below(1u << 20);
    case 3: return (in.below(4) << 16) + in.below(4);
    default: return in.below(24);
  }
}

// The std::set sorts and removes duplicates, so comparing through it says nothing about the order
// in which for_each visits ids. HybridState::check tests that order separately.
IdSet to_set(const Bitmap& b) {
  IdSet s;
  b.for_each([&](uint32_t id) { s.insert(id); });
  return s;
}

Bitmap to_bitmap(const IdSet& s) {
  Bitmap b;
  for (uint32_t id : s) b.add(id);
  return b;
}

// Draws up to seven ids, and repeated draws collapse. The result can be empty, and it can exceed
// four, which the tests of the four-id limit rely on.
IdSet gen_set(Input& in) {
  IdSet s;
  for (uint32_t n = in.below(8); n > 0; --n) s.insert(gen_id(in));
  return s;
}

std::string show(const IdSet& s) {
  std::string out = "{";
  for (uint32_t id : s) out += std::to_string(id) + ",";
  return out + "}";
}

// Only InternalFailure counts as the expected refusal. Another exception type passes through and
// ends the run instead of being taken for a correct rejection.
template <typename F>
bool throws(F&& f) {
  try {
    f();
  } catch (const InternalFailure&) {
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- id sets

struct ArrayState {
  // The array under test and its model: both must hold the same ids whenever a step ends,
  // including after an operation that threw.
  CenteredArray<4> a;
  IdSet shadow;

  // Sortedness and uniqueness are tested on the raw slice first, because the conversion to IdSet
  // on the way to the comparison would hide a wrong order or a repeated id. The first test keeps
  // the occupied window inside the four slots.
  void check() const {
    auto s = a.slice();
    CHECK(a.start() + s.size() <= 4);
    CHECK(std::is_sorted(s.begin(), s.end()) && std::adjacent_find(s.begin(), s.end()) == s.end());
    CHECK(IdSet(s.begin(), s.end()) == shadow, show(shadow));
    for (uint32_t id : shadow) CHECK(a.contains(id));
  }

  void step(Input& in) {
    switch (in.below(5)) {
      case 0: {
        uint32_t id = gen_id(in);
        // A full array must refuse the insert whatever the id, even one it already holds. The
        // check() at the end of the step then shows that the refused insert left the contents
        // unchanged.
        if (shadow.size() == 4) {
          auto before = shadow;
          CHECK(throws([&] { a.insert(id); }));
          CHECK(shadow == before);
        } else {
          a.insert(id);
          shadow.insert(id);
        }
        break;
      }
      case 1: {
        // About half the draws aim at a stored id. The others may name an absent one, whose
        // removal must change nothing.
        uint32_t id = in.chance(2) && !shadow.empty() ? *std::next(shadow.begin(), in.below(shadow.size())) : gen_id(in);
        a.remove(id);
        shadow.erase(id);
        break;
      }
      case 2: {
        IdSet other = gen_set(in);
        while (other.size() > 4) other.erase(std::prev(other.end()));
        // The set was cut to its four smallest ids above, since packed() throws for more, which
        // case 3 tests on its own.
        std::vector<uint32_t> v(other.begin(), other.end());
        CenteredArray<4> b = CenteredArray<4>::packed(v);
        IdSet u = shadow;
        u.insert(other.begin(), other.end());
        // The limit applies to distinct ids: {1,2,3} with {2,3,4} gives four and fits, while
        // {1,2,3} with {4,5} gives five and must throw. The shadow is left alone in that case, so
        // check() also requires a failed union to leave the array as it was.
        if (u.size() > 4) {
          CHECK(throws([&] { a.union_with(b); }));
        } else {
          a.union_with(b);
          shadow = u;
        }
        break;
      }
      case 3: {
        IdSet s = gen_set(in);
        std::vector<uint32_t> v(s.begin(), s.end());
        // The oversized list is packed into a temporary, so neither the array nor the shadow
        // changes when it throws.
        if (v.size() > 4) {
          CHECK(throws([&] { (void)CenteredArray<4>::packed(v); }));
        } else {
          a = CenteredArray<4>::packed(v);
          shadow = s;
        }
        break;
      }
      default: {
        uint32_t id = gen_id(in);
        CHECK(a.contains(id) == (shadow.count(id) == 1));
      }
    }
    check();
  }
};

// Two sets with their models, so that merge can take its source from either one. A step modifies
// set i alone and checks just that one.
struct HybridState {
  HybridSet set[2];
  IdSet shadow[2];

  void check(int i) const {
    const HybridSet& s = set[i];
    IdSet seen;
    uint32_t last = 0;
    bool first = true;
    s.for_each([&](uint32_t id) {
      // The first flag is needed because 0 is a valid id: comparing it with the initial value of
      // last would fail on a correct set.
      CHECK(first || id > last, "for_each not ascending");
      first = false;
      last = id;
      seen.insert(id);
    });
    CHECK(seen == shadow[i], show(seen) + " want " + show(shadow[i]));
    CHECK(s.size() == shadow[i].size());
    CHECK(to_set(s.to_bitmap()) == shadow[i]);
    // The Empty kind is distinct from a set that merely holds no ids. On it is_empty() must throw,
    // while a set of another kind that lost its last id must answer true.
    if (s.kind() == HybridSet::Kind::Empty) {
      CHECK(shadow[i].empty());
      CHECK(throws([&] { (void)s.is_empty(); }));
    } else {
      CHECK(s.is_empty() == shadow[i].empty());
    }
  }

  void step(Input& in) {
    int i = in.below(2);
    HybridSet& s = set[i];
    IdSet& sh = shadow[i];
    switch (in.below(9)) {
      case 0:
      case 1: {
        uint32_t id = gen_id(in);
        s.add(id);
        sh.insert(id);
        break;
      }
      case 2: {
        uint32_t id = in.chance(2) && !sh.empty() ? *std::next(sh.begin(), in.below(sh.size())) : gen_id(in);
        // Removing from the Empty kind is an error, whereas removing an absent id from another
        // kind must be a plain no-op.
        if (s.kind() == HybridSet::Kind::Empty) {
          CHECK(throws([&] { s.remove(id); }));
        } else {
          s.remove(id);
          sh.erase(id);
        }
        break;
      }
      case 3: {
        IdSet keep = gen_set(in);
        // Adds the first 0 to size() ids of the set to the keep list, so that some usually
        // survive; a purely random list would often wipe the set out.
        if (in.chance(2)) keep.insert(sh.begin(), std::next(sh.begin(), in.below(sh.size() + 1)));
        s.retain_in(to_bitmap(keep));
        IdSet out;
        std::set_intersection(sh.begin(), sh.end(), keep.begin(), keep.end(), std::inserter(out, out.end()));
        sh = out;
        break;
      }
      case 4: {
        // Merge a copy of the other set (or of this one) into this one.
        int j = in.below(2);
        // merge() consumes its argument, so it gets a copy. This leaves set[j] intact and makes j
        // == i an ordinary merge of equal contents.
        HybridSet copy(set[j]);
        // Copied as well, because std::set does not allow inserting a range taken from the set
        // itself, which would happen when j == i.
        IdSet add = shadow[j];
        s.merge(std::move(copy));
        sh.insert(add.begin(), add.end());
        break;
      }
      case 5: {
        IdSet v = gen_set(in);
        std::vector<uint32_t> ids(v.begin(), v.end());
        // Zero to four ids are accepted and five or more must throw. The failing call builds a
        // temporary, so s keeps its contents.
        if (ids.size() > 4) {
          CHECK(throws([&] { (void)HybridSet::medium_of(ids); }));
        } else {
          s = HybridSet::medium_of(ids);
          sh = v;
        }
        break;
      }
      case 6: {
        uint32_t id = gen_id(in);
        s = HybridSet::single(id);
        sh = {id};
        break;
      }
      case 7: {
        // Copy, move and self-assignment round trips.
        HybridSet copy(s);
        HybridSet moved(std::move(copy));
        // Reading the moved-from object is intended: a move must leave its source in the Empty
        // kind.
        CHECK(copy.kind() == HybridSet::Kind::Empty);
        s = moved;
        // Assigns the set to itself through the copy assignment. An operator that released its
        // storage before copying would lose the ids, and check() would then report it.
        s = static_cast<const HybridSet&>(s);
        break;
      }
      default: {
        uint32_t id = gen_id(in);
        CHECK(s.contains(id) == (sh.count(id) == 1));
        // into_bitmap() is called on a temporary copy, so s is still whole for the check() that
        // follows.
        Bitmap taken = HybridSet(s).into_bitmap();
        CHECK(to_set(taken) == sh);
      }
    }
    check(i);
  }
};

// ---------------------------------------------------------- ordered bitmap

// A number as the engine holds it: an int64 or a double.
struct Num {
  // is_int tells which of i and d counts; the builders in gen_num set the other one to 0.
  bool is_int;
  int64_t i;
  double d;
  // Both overloads must map into one common order, because integers and doubles share a bitmap: 7
  // and 7.0 have to get the same key.
  OrderedKey key() const { return is_int ? quillon::ordered_key(i) : quillon::ordered_key(d); }
  bool nan() const { return !is_int && std::isnan(d); }
  std::string text() const { return is_int ? std::to_string(i) : std::to_string(d); }
};

// Exact order of an int64 and a double (no rounding of the int).
int cmp_int_double(int64_t i, double d) {
  // The bound is 2^63, one more than the largest int64. These two tests also settle the infinities
  // and make the cast below well defined. The lower test is strict because -2^63 itself fits. NaN
  // would pass both tests and must be handled by the caller, as cmp() does.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  // Comparing as integers keeps precision. With i = 2^53 + 1 and d = 2^53, ti is 2^53 and the
  // result is 1, whereas converting i to double would round it to 2^53 and report a tie.
  double t = std::trunc(d);
  int64_t ti = static_cast<int64_t>(t);
  if (i != ti) return i < ti ? -1 : 1;
  // The integral parts are equal here, so the fraction decides. For i = 2 and d = 2.5 it is 0.5
  // and i is smaller; for i = -2 and d = -2.5 it is -0.5 and i is larger.
  double frac = d - t;
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

// The numeric order; NaN sorts by its key (above +inf when its sign bit is
// clear, below -inf when set), as the structure defines.
int cmp(const Num& a, const Num& b) {
  if (a.nan() || b.nan()) {
    // With a NaN on either side the model uses the structure's own keys, so here the test
    // establishes consistency between queries and keys, not an independent order.
    OrderedKey ka = a.key(), kb = b.key();
    return ka < kb ? -1 : ka > kb ? 1 : 0;
  }
  if (a.is_int && b.is_int) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
  if (a.is_int) return cmp_int_double(a.i, b.d);
  if (b.is_int) return -cmp_int_double(b.i, a.d);
  // The two zeros compare equal here, so 0.0 and -0.0 are expected to be found by the same
  // equality query.
  return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
}

Num gen_num(Input& in) {
  // The values cluster around 2^53, above which a double no longer holds each integer, and around
  // the two ends of int64.
  static const int64_t kInts[] = {0, 1, -1, 2, 7, 255, -256, int64_t{1} << 53, (int64_t{1} << 53) + 1,
                                  -(int64_t{1} << 53) - 1, std::numeric_limits<int64_t>::max(),
                                  std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max() - 1,
                                  std::numeric_limits<int64_t>::min() + 1, int64_t{1} << 62};
  // Several entries equal integers from the list above, to produce ties across the two types.
  // Others sit at the edges of the double range: both zeros, subnormals, infinities, NaN of both
  // signs, and the largest double below 2^63.
  static const double kDoubles[] = {0.0, -0.0, 1.0, -1.0, 0.5, 2.5, 7.0, 9007199254740992.0, 9007199254740994.0,
                                    9223372036854775808.0, -9223372036854775808.0, 1.8446744073709552e19,
                                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                                    std::numeric_limits<double>::min(), std::nextafter(std::numeric_limits<double>::min(), 0.0),
                                    std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                                    std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                                    9223372036854774784.0};
  switch (in.below(6)) {
    case 0: return {true, kInts[in.below(std::size(kInts))], 0};
    case 1: return {false, 0, kDoubles[in.below(std::size(kDoubles))]};
    case 2: return {true, static_cast<int64_t>(in.u64()), 0};
    // Reinterprets eight raw bytes, so any bit pattern can occur, including NaNs and subnormals.
    case 3: return {false, 0, std::bit_cast<double>(in.u64())};
    // Gives -2.0 to 2.0 in steps of 0.5; a draw of 5 becomes (5 - 4) / 2 = 0.5. The cast comes
    // before the subtraction because below() is unsigned and 0 - 4 would wrap around. The default
    // case makes the integers -4 to 4 that tie with the whole values.
    case 4: return {false, 0, static_cast<double>(static_cast<int>(in.below(9)) - 4) / 2};
    default: return {true, static_cast<int64_t>(in.below(9)) - 4, 0};
  }
}

// Two numeric bitmaps and their models. For each bitmap an id is either visible or staged, never
// both, and holds one value. Once ids are staged, later steps on that bitmap only stage more or
// flush, and it is not queried until the flush.
struct NumbersState {
  NumericalBitmap nb[2];
  std::map<uint32_t, Num> shadow[2];   // visible ids
  std::map<uint32_t, Num> staged[2];   // staged, not yet flushed

  // Computes the matches by scanning the model. want_sign is compared directly with the result of
  // cmp(), which is exactly -1, 0 or 1: 1 selects values above x and -1 those below.
  IdSet expect(int i, const Num& x, int want_sign, bool or_equal, const IdSet& candidates) const {
    IdSet out;
    for (const auto& [id, v] : shadow[i]) {
      if (!candidates.count(id)) continue;
      int c = cmp(v, x);
      if (c == want_sign || (or_equal && c == 0)) out.insert(id);
    }
    return out;
  }

  void query(Input& in, int i) {
    // Querying with a stored value about half the time makes equality hits likely, and only those
    // tell gt from gte and lt from lte.
    Num x = in.chance(2) && !shadow[i].empty() ? std::next(shadow[i].begin(), in.below(shadow[i].size()))->second
                                                : gen_num(in);
    OrderedKey k = x.key();
    int which = in.below(5);
    if (which == 4) {
      IdSet want;
      for (const auto& [id, v] : shadow[i])
        if (cmp(v, x) == 0) want.insert(id);
      CHECK(to_set(nb[i].get_eq(k)) == want, "get_eq " + x.text());
      return;
    }
    IdSet candidates;
    // Candidates are either a small random set or the visible ids with about a quarter left out.
    // The optional extra id may have no value in the index, and then it must not appear as a
    // match.
    if (in.chance(3)) {
      candidates = gen_set(in);
    } else {
      for (const auto& [id, v] : shadow[i])
        if (!in.chance(4)) candidates.insert(id);
      if (in.chance(4)) candidates.insert(gen_id(in));
    }
    IdSet base_ids = in.chance(2) ? gen_set(in) : IdSet{};
    // Passing one bitmap as both arguments tests that a query still reads the right candidates
    // while it writes to base.
    bool alias = in.chance(3);  // candidates given as base itself
    Bitmap base = to_bitmap(alias ? candidates : base_ids);
    Bitmap cand = to_bitmap(candidates);
    const Bitmap& c = alias ? base : cand;
    switch (which) {
      case 0: nb[i].get_gt_into_base(k, base, c); break;
      case 1: nb[i].get_gte_into_base(k, base, c); break;
      case 2: nb[i].get_lt_into_base(k, base, c); break;
      default: nb[i].get_lte_into_base(k, base, c); break;
    }
    // Values 0 and 1 of which look above x, 2 and 3 below it, and the odd ones include equality.
    // So which = 3 asks for sign -1 or a tie, which is lte.
    IdSet want = expect(i, x, which < 2 ? 1 : -1, which % 2 == 1, candidates);
    if (alias) {
      // Base was the candidate set: the result is base plus matches of base, i.e. base.
      want = candidates;
    } else {
      // Ids already in base must stay even if they fail the comparison or are no candidates: the
      // operation adds matches and removes nothing.
      want.insert(base_ids.begin(), base_ids.end());
    }
    CHECK(to_set(base) == want, "comparison " + std::to_string(which) + " with " + x.text());
  }

  void step(Input& in) {
    int i = in.below(2);
    auto& sh = shadow[i];
    if (!staged[i].empty()) {
      // Inside a bulk load only staging and the final flush happen: the
      // writer holds the write lock throughout, and a full buffer already
      // moves its ids into the bitmaps before the flush.
      if (in.chance(3)) {
        // The flush makes the staged ids visible, so the model moves them across at the same
        // point. The step returns without a query, and a later step on this bitmap verifies the
        // outcome.
        nb[i].flush();
        sh.insert(staged[i].begin(), staged[i].end());
        staged[i].clear();
      } else {
        uint32_t id = gen_id(in);
        // An id that already has a value is skipped, because staging it again would give it two
        // values while the model keeps one.
        if (!sh.count(id) && !staged[i].count(id)) {
          Num x = gen_num(in);
          nb[i].stage(x.key(), id);
          staged[i][id] = x;
        }
      }
      return;
    }
    switch (in.below(8)) {
      case 0:
      case 1: {
        uint32_t id = gen_id(in);
        Num x = gen_num(in);
        if (staged[i].count(id)) break;
        // remove() takes the key the id was stored under, so the old value comes from the model.
        // Without this call the id would stay listed under both its old and its new value.
        if (auto it = sh.find(id); it != sh.end()) nb[i].remove(it->second.key(), id);
        nb[i].insert(x.key(), id);
        sh[id] = x;
        break;
      }
      case 2: {
        if (sh.empty()) break;
        auto it = std::next(sh.begin(), in.below(sh.size()));
        // Must come before the erase, since both arguments are read through the iterator that the
        // erase invalidates.
        nb[i].remove(it->second.key(), it->first);
        sh.erase(it);
        break;
      }
      case 3: {
        if (!staged[i].empty()) break;
        uint32_t n = 1 + in.below(300);
        for (uint32_t k = 0; k < n; ++k) {
          // The numbers from 100000 upwards are distinct within the batch and let it grow past the
          // small range of gen_id. They can still meet an id drawn earlier, hence the test below.
          uint32_t id = in.chance(2) ? 100000 + k : gen_id(in);
          if (sh.count(id) || staged[i].count(id)) continue;
          // Half of the values come from 0 to 6, so in a large batch many ids share one key.
          Num x = in.chance(2) ? Num{true, static_cast<int64_t>(k % 7), 0} : gen_num(in);
          nb[i].stage(x.key(), id);
          staged[i][id] = x;
        }
        break;
      }
      case 4: {
        if (!staged[i].empty()) break;
        IdSet keep = gen_set(in);
        for (const auto& [id, v] : sh)
          if (in.chance(2)) keep.insert(id);
        // keep may name ids that are not stored; retaining them must not create entries.
        nb[i].retain(to_bitmap(keep));
        for (auto it = sh.begin(); it != sh.end();) it = keep.count(it->first) ? std::next(it) : sh.erase(it);
        break;
      }
      case 5: {
        // Union with the other bitmap (or itself), when the ids they share hold equal keys.
        int j = in.chance(4) ? i : 1 - i;
        if (!staged[0].empty() || !staged[1].empty()) break;
        // Merging an id that has different keys on the two sides would leave it with two values,
        // which the model cannot express. Keys are compared, not types, so 1 on one side and 1.0
        // on the other may be merged.
        bool compatible = true;
        for (const auto& [id, v] : shadow[j])
          if (auto it = sh.find(id); it != sh.end() && it->second.key() != v.key()) compatible = false;
        if (!compatible) break;
        nb[i].merge_from(nb[j]);
        auto add = shadow[j];
        for (const auto& [id, v] : add) sh.emplace(id, v);
        break;
      }
      default: query(in, i); return;
    }
    if (!staged[i].empty()) return;  // a bulk load began: no query until its flush
    CHECK(nb[i].is_empty() == sh.empty());
    // Each modification outside a bulk load is followed by a random query, so a wrong update can
    // surface in the step that made it.
    query(in, i);
  }
};

// Key order against exact numeric order, for pairs of numbers.
void check_keys(Input& in) {
  Num a = gen_num(in), b = gen_num(in);
  // NaN is skipped because cmp() would fall back on the keys themselves and the comparison would
  // prove nothing.
  if (a.nan() || b.nan()) return;
  OrderedKey ka = a.key(), kb = b.key();
  // No bit may be set at or above kOrderedKeyBits.
  CHECK((ka >> quillon::kOrderedKeyBits) == 0 && (kb >> quillon::kOrderedKeyBits) == 0);
  int c = cmp(a, b);
  int kc = ka < kb ? -1 : ka > kb ? 1 : 0;
  // The signs must agree in both directions: equal numbers need equal keys, and different numbers
  // need different keys even when they are as close as 2^53 and 2^53 + 1.
  CHECK(c == kc, a.text() + " vs " + b.text());
}

// -------------------------------------------------------- positional bitmap

std::string gen_text(Input& in) {
  // Many of the words contain or begin one another, such as hello, ell and lo, so that prefix,
  // suffix and substring queries have several hits to tell apart.
  static const char* kWords[] = {"", "a", "b", "ab", "ba", "abc", "aab", "hello", "lo", "ell", "\xc3\xa9",
                                 "a\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "xxxxxxxxxxxxxxxxxxxxxxx"};
  if (in.chance(2)) return kWords[in.below(std::size(kWords))];
  // The zero byte and the high bytes produce texts that contain NUL or are not valid UTF-8; the
  // structure must treat them as plain bytes of known length.
  static const char kAlphabet[] = {'a', 'b', 'c', '\0', '\xff', '\xc3', '\xa9'};
  // Lengths are usually 0 to 11; about one text in sixteen may reach 299 bytes.
  size_t n = in.chance(16) ? in.below(300) : in.below(12);
  std::string s;
  for (size_t k = 0; k < n; ++k) s += kAlphabet[in.below(sizeof kAlphabet)];
  return s;
}

// Follows the same staging scheme as NumbersState. Empty strings are kept in the model although
// the index holds nothing for them, so replacing or removing such an id is exercised too.
struct StringsState {
  PositionalBitmap pb[2];
  std::map<uint32_t, std::string> shadow[2];
  std::map<uint32_t, std::string> staged[2];

  void query(Input& in, int i) {
    std::string needle;
    if (in.chance(2) && !shadow[i].empty()) {
      const std::string& s = std::next(shadow[i].begin(), in.below(shadow[i].size()))->second;
      // Cuts a random piece out of a stored text, so that the needle is known to occur. From
      // "hello", from = 1 and a length of 3 give "ell"; a length of 0 gives the empty needle.
      size_t from = in.below(s.size() + 1);
      needle = s.substr(from, in.below(s.size() - from + 1));
    } else {
      needle = gen_text(in);
    }
    int which = in.below(5);
    IdSet want;
    for (const auto& [id, s] : shadow[i]) {
      if (s.empty()) continue;  // never indexed
      std::string_view v(s);
      // The empty needle is a special case: an exact query finds nothing, while prefix, suffix and
      // substring queries must return each id with a non-empty text.
      bool hit = which == 0   ? (!needle.empty() && v == needle)
                 : which == 1 ? v.starts_with(needle)
                 : which == 2 ? v.ends_with(needle)
                 : which == 3 ? v.find(needle) != std::string_view::npos
                              : true;
      if (hit) want.insert(id);
    }
    Bitmap got = which == 0   ? pb[i].exact_ids(needle)
                 : which == 1 ? pb[i].prefix_ids(needle)
                 : which == 2 ? pb[i].suffix_ids(needle)
                 : which == 3 ? pb[i].contains_ids(needle)
                              : pb[i].all_ids();
    CHECK(to_set(got) == want, "string query " + std::to_string(which) + " needle of " +
                                   std::to_string(needle.size()) + " bytes: got " + show(to_set(got)) + " want " +
                                   show(want));
  }

  void step(Input& in) {
    int i = in.below(2);
    auto& sh = shadow[i];
    if (!staged[i].empty()) {
      // As for the numbers: staging and the final flush only.
      if (in.chance(3)) {
        pb[i].flush();
        sh.insert(staged[i].begin(), staged[i].end());
        staged[i].clear();
      } else {
        uint32_t id = gen_id(in);
        if (!sh.count(id) && !staged[i].count(id)) {
          std::string s = gen_text(in);
          pb[i].stage(s, id);
          staged[i][id] = s;
        }
      }
      return;
    }
    switch (in.below(8)) {
      case 0:
      case 1: {
        uint32_t id = gen_id(in);
        if (staged[i].count(id)) break;
        std::string s = gen_text(in);
        // The old text is needed to find the entries to take out. It may be empty, in which case
        // remove() must cope with an id that was never indexed.
        if (auto it = sh.find(id); it != sh.end()) pb[i].remove(it->second, id);
        pb[i].insert(s, id);
        sh[id] = s;
        break;
      }
      case 2: {
        if (sh.empty()) break;
        auto it = std::next(sh.begin(), in.below(sh.size()));
        pb[i].remove(it->second, it->first);
        sh.erase(it);
        break;
      }
      case 3: {
        if (!staged[i].empty()) break;
        for (uint32_t n = 1 + in.below(40), k = 0; k < n; ++k) {
          uint32_t id = in.chance(2) ? 200000 + k : gen_id(in);
          if (sh.count(id) || staged[i].count(id)) continue;
          std::string s = gen_text(in);
          pb[i].stage(s, id);
          staged[i][id] = s;
        }
        break;
      }
      case 4: {
        if (!staged[i].empty()) break;
        IdSet keep = gen_set(in);
        for (const auto& [id, s] : sh)
          if (in.chance(2)) keep.insert(id);
        pb[i].retain(to_bitmap(keep));
        for (auto it = sh.begin(); it != sh.end();) it = keep.count(it->first) ? std::next(it) : sh.erase(it);
        break;
      }
      case 5: {
        int j = in.chance(4) ? i : 1 - i;
        if (!staged[0].empty() || !staged[1].empty()) break;
        bool compatible = true;
        for (const auto& [id, s] : shadow[j])
          if (auto it = sh.find(id); it != sh.end() && it->second != s) compatible = false;
        if (!compatible) break;
        pb[i].merge_from(pb[j]);
        auto add = shadow[j];
        for (const auto& [id, s] : add) sh.emplace(id, s);
        break;
      }
      // The model is not touched, so the query at the end of the step requires expand_map() to
      // leave the answers unchanged.
      case 6: pb[i].expand_map(in.below(64)); break;
      default: query(in, i); return;
    }
    // Tested ahead of the return below, so it has to hold in the middle of a bulk load as well.
    CHECK(pb[i].chunk_count() % 2 == 0);
    if (!staged[i].empty()) return;  // a bulk load began: no query until its flush
    // Emptiness is judged by non-empty texts: a model that holds just id 5 with "" must be
    // reported as empty.
    bool any = std::any_of(sh.begin(), sh.end(), [](const auto& e) { return !e.second.empty(); }) ||
               std::any_of(staged[i].begin(), staged[i].end(), [](const auto& e) { return !e.second.empty(); });
    CHECK(pb[i].is_empty() == !any);
    query(in, i);
  }
};

// ----------------------------------------------------------------- relation

struct RelationState {
  // Two relations, each modelled as a set of (parent, child) pairs. Parents and children are drawn
  // from the same id range, so one id can play both roles.
  M2MU32 rel[2];
  std::set<std::pair<uint32_t, uint32_t>> shadow[2];

  // Works out the answer by scanning the pairs, independently of whatever lookup the relation
  // keeps for each direction; parents() does the same the other way round.
  IdSet children(int i, const IdSet& parents) const {
    IdSet out;
    for (auto [p, c] : shadow[i])
      if (parents.count(p)) out.insert(c);
    return out;
  }
  IdSet parents(int i, const IdSet& kids) const {
    IdSet out;
    for (auto [p, c] : shadow[i])
      if (kids.count(c)) out.insert(p);
    return out;
  }

  void check(Input& in, int i) {
    const M2MU32& r = rel[i];
    // Counts distinct pairs: adding (1,2) twice must count once.
    CHECK(r.pair_count() == shadow[i].size());
    CHECK(r.empty() == shadow[i].empty());
    // Half the time the id is taken from either end of a stored pair, so that lookups in both
    // directions often have something to find.
    uint32_t id = in.chance(2) && !shadow[i].empty()
                      ? (in.chance(2) ? std::next(shadow[i].begin(), in.below(shadow[i].size()))->first
                                      : std::next(shadow[i].begin(), in.below(shadow[i].size()))->second)
                      : gen_id(in);
    CHECK(to_set(r.children_of(id)) == children(i, {id}));
    CHECK(to_set(r.parents_of(id)) == parents(i, {id}));
    CHECK(r.has_children(id) == !children(i, {id}).empty());
    CHECK(r.has_parents(id) == !parents(i, {id}).empty());
    uint32_t other = gen_id(in);
    CHECK(r.contains(id, other) == (shadow[i].count({id, other}) == 1));
    IdSet many = gen_set(in);
    // Mixes stored parents and children into the list, so the bulk lookups see ids with relatives
    // along with unknown ones.
    if (in.chance(2))
      for (auto [p, c] : shadow[i])
        if (in.chance(3)) many.insert(in.chance(2) ? p : c);
    CHECK(to_set(r.children_of_many(to_bitmap(many))) == children(i, many));
    CHECK(to_set(r.parents_of_many(to_bitmap(many))) == parents(i, many));
  }

  void step(Input& in) {
    int i = in.below(2);
    auto& sh = shadow[i];
    switch (in.below(7)) {
      case 0:
      case 1: {
        uint32_t p = gen_id(in), c = gen_id(in);
        rel[i].add(p, c);
        sh.insert({p, c});
        break;
      }
      case 2: {
        IdSet ps = gen_set(in);
        std::vector<uint32_t> v(ps.begin(), ps.end());
        if (in.chance(3) && !v.empty()) v.push_back(v.front());  // a parent twice
        uint32_t c = gen_id(in);
        // The list may be empty, which must add nothing, and a repeated parent must give one pair.
        rel[i].add_parents(v, c);
        for (uint32_t p : v) sh.insert({p, c});
        break;
      }
      case 3: {
        std::pair<uint32_t, uint32_t> pc{gen_id(in), gen_id(in)};
        // Without this replacement the pair is mostly absent, and removing it must change nothing.
        if (in.chance(2) && !sh.empty()) pc = *std::next(sh.begin(), in.below(sh.size()));
        rel[i].remove(pc.first, pc.second);
        sh.erase(pc);
        break;
      }
      case 4: {
        int j = in.chance(4) ? i : 1 - i;
        // When j == i the relation is merged into itself and must stay the same. The model copies
        // its pairs first, since a std::set cannot insert a range of its own elements.
        rel[i].merge_from(rel[j]);
        auto add = shadow[j];
        sh.insert(add.begin(), add.end());
        break;
      }
      case 5: {
        IdSet keep = gen_set(in);
        for (auto [p, c] : sh)
          if (in.chance(2)) keep.insert(p);
        // The filter applies to parents alone. With the pairs (1,9) and (2,9) and keep = {2}, just
        // (2,9) remains, so 9 still has a parent.
        rel[i].retain_parents(to_bitmap(keep));
        for (auto it = sh.begin(); it != sh.end();) it = keep.count(it->first) ? std::next(it) : sh.erase(it);
        break;
      }
      default: break;
    }
    check(in, i);
  }
};

}  // namespace

// The states are built anew for each input, so a failing input reproduces by itself, but they
// persist across its steps, which lets the structures build up contents.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  ArrayState arrays;
  HybridState sets;
  NumbersState numbers;
  StringsState strings;
  RelationState relation;
  // Exhaustion is tested between steps, so the last step may finish on zeros. The limit of 400
  // bounds the time a long input can take, and an empty input runs no step.
  for (int steps = 0; !in.exhausted() && steps < 400; ++steps) {
    switch (in.below(6)) {
      case 0: arrays.step(in); break;
      case 1: sets.step(in); break;
      case 2: numbers.step(in); break;
      case 3: check_keys(in); break;
      case 4: strings.step(in); break;
      default: relation.step(in); break;
    }
  }
  return 0;
}

#ifdef QUILLON_FUZZ_REPLAY
// Runs each input file named on the command line once (directories are not
// walked: the Makefile lists the files). Prints "N passed, 0 failed"; a
// failing input aborts the process with its disagreement or sanitizer report.
int main(int argc, char** argv) {
  int passed = 0;
  for (int a = 1; a < argc; ++a) {
    FILE* f = std::fopen(argv[a], "rb");
    if (!f) {
      // An unreadable file ends the run with status 2, so a wrong path cannot pass for a
      // successful replay.
      std::fprintf(stderr, "cannot open %s\n", argv[a]);
      return 2;
    }
    std::vector<uint8_t> buf;
    uint8_t chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) buf.insert(buf.end(), chunk, chunk + n);
    std::fclose(f);
    // Printed before the run, so that after an abort the last name on stderr is the failing input.
    std::fprintf(stderr, "%s\n", argv[a]);
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
    ++passed;
  }
  // Reached only when no input aborted, which is why the failure count can be a literal 0.
  std::printf("%d passed, 0 failed\n", passed);
  return 0;
}
#endif
