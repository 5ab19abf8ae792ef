#include "engine/descent.h"

#include <iterator>
#include <utility>

#include "engine/index.h"

namespace quillon {

Descent::~Descent() = default;

void Descent::push(std::shared_ptr<IndexAPI> engine, StoredIndexable child, uint32_t holder, Ancestors frame,
                   std::shared_ptr<const Bitmap> base) {
  uint32_t depth = frame ? frame->depth + 1 : 1;
  items_.push_back(Item{std::move(engine), std::move(child), holder, depth, std::move(base)});
}

void Descent::take_all(Descent& other) {
  items_.insert(items_.end(), std::make_move_iterator(other.items_.begin()),
                std::make_move_iterator(other.items_.end()));
  other.items_.clear();
}

void Descent::truncate_path(size_t length) {
  while (path_.size() > length) {
    auto it = on_path_.find(path_.back());
    if (--it->second == 0) on_path_.erase(it);
    path_.pop_back();
  }
}

void Descent::drain() {
  while (!items_.empty()) {
    Item item = std::move(items_.back());
    items_.pop_back();
    // Last in, first out: everything queued after this item was below it, so
    // the path above its holder is still in place.
    truncate_path(item.depth - 1);
    path_.push_back(item.holder);
    ++on_path_[item.holder];
    DescentFrame frame{this, item.depth, item.base};
    item.engine->insert_object(item.child.python_handle, item.child.owned_handle, *this, &frame);
  }
  truncate_path(0);
  // After the insertions: a child the new values refer to again has its
  // holder back and stays.
  if (!orphans_.empty()) IndexAPI::release_orphans(orphans_);
}

}  // namespace quillon
