#include "http/headers.h"

#include <algorithm>
#include <cassert>
#include <string_view>

#include "http/ascii.h"

namespace {

void canonicalize(std::string_view name, char* out) {
  bool upper_next = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    c = upper_next ? asciiUpper(c) : asciiLower(c);
    out[i] = c;
    upper_next = c == '-';
  }
}

// The canonical form of one name for a lookup, held on the stack for names of ordinary length so
// that a get() or set() allocates nothing.
class CanonicalKey {
 public:
  explicit CanonicalKey(std::string_view name) {
    // One pass: a name with a non-token byte stays as it is, and so does one whose letters
    // already have the canonical case (the usual case: names written by this program and by
    // most servers).
    bool canonical = true;
    bool upper_next = true;
    for (const char ch : name) {
      const auto c = static_cast<unsigned char>(ch);
      if (!isHttpTokenByte(ch)) {
        view_ = name;
        return;
      }
      canonical = canonical && (upper_next ? !(c >= 'a' && c <= 'z') : !(c >= 'A' && c <= 'Z'));
      upper_next = c == '-';
    }
    if (canonical) {
      view_ = name;
    } else if (name.size() <= sizeof inline_) {
      canonicalize(name, inline_);
      view_ = std::string_view(inline_, name.size());
    } else {
      heap_.resize(name.size());
      canonicalize(name, heap_.data());
      view_ = heap_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  char inline_[64];
  std::string heap_;
  std::string_view view_;
};

}  // namespace

std::string HeaderSet::canonicalName(std::string_view name) {
  return std::string(CanonicalKey(name).view());
}

// A header set holds a handful of names: a scan beats a binary search there.
size_t HeaderSet::position(std::string_view canonical) const {
  const size_t count = order_.size();
  if (count <= 16) {
    size_t i = 0;
    while (i < count && std::string_view(entries_[order_[i]].first) < canonical) ++i;
    return i;
  }
  size_t low = 0;
  size_t high = count;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (std::string_view(entries_[order_[middle]].first) < canonical) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

bool HeaderSet::at(size_t position, std::string_view canonical) const {
  return position < order_.size() && entries_[order_[position]].first == canonical;
}

HeaderSet::Entry& HeaderSet::insertAt(size_t position, std::string_view canonical) {
  const auto slot = static_cast<uint32_t>(order_.size());
  if (slot == entries_.size()) entries_.emplace_back();
  Entry& entry = entries_[slot];
  // A set rebuilt per request mostly gets the same names into the same slots again.
  if (entry.first != canonical) entry.first.assign(canonical);
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(position), slot);
  return entry;
}

void HeaderSet::set(std::string_view name, std::string_view value) {
  setCanonical(CanonicalKey(name).view(), value);
}

void HeaderSet::setCanonical(std::string_view canonical, std::string_view value) {
  assert(CanonicalKey(canonical).view() == canonical);
  const size_t at_name = position(canonical);
  Entry& entry = at(at_name, canonical) ? entries_[order_[at_name]] : insertAt(at_name, canonical);
  // resize(1) keeps the first value's buffer, both for a live entry and for a recycled one.
  entry.second.resize(1);
  entry.second[0].assign(value);
}

void HeaderSet::add(std::string_view name, std::string_view value) {
  addCanonical(CanonicalKey(name).view(), value);
}

void HeaderSet::addCanonical(std::string_view canonical, std::string_view value) {
  const size_t at_name = position(canonical);
  if (at(at_name, canonical)) {
    entries_[order_[at_name]].second.emplace_back(value);
    return;
  }
  Entry& entry = insertAt(at_name, canonical);
  entry.second.resize(1);
  entry.second[0].assign(value);
}

std::string_view HeaderSet::get(std::string_view name) const {
  return getCanonical(CanonicalKey(name).view());
}

std::string_view HeaderSet::getCanonical(std::string_view canonical) const {
  assert(CanonicalKey(canonical).view() == canonical);
  const std::vector<std::string>* found = valuesCanonical(canonical);
  return found == nullptr || found->empty() ? std::string_view() : std::string_view(found->front());
}

const std::vector<std::string>* HeaderSet::values(std::string_view name) const {
  return valuesCanonical(CanonicalKey(name).view());
}

const std::vector<std::string>* HeaderSet::valuesCanonical(std::string_view canonical) const {
  assert(CanonicalKey(canonical).view() == canonical);
  const size_t at_name = position(canonical);
  return at(at_name, canonical) ? &entries_[order_[at_name]].second : nullptr;
}

bool HeaderSet::has(std::string_view name) const { return values(name) != nullptr; }

void HeaderSet::remove(std::string_view name) {
  const CanonicalKey key(name);
  const size_t at_name = position(key.view());
  if (!at(at_name, key.view())) return;
  // The last live entry moves into the freed slot, which keeps the live ones first.
  const uint32_t slot = order_[at_name];
  const auto last = static_cast<uint32_t>(order_.size() - 1);
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(at_name));
  if (slot != last) {
    std::swap(entries_[slot], entries_[last]);
    for (uint32_t& index : order_) {
      if (index == last) index = slot;
    }
  }
}
