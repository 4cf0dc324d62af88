#include "http/headers.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "http/ascii.h"

namespace {

// RFC 7230 token characters: letters, digits and ! # $ % & ' * + - . ^ _ ` | ~. A table, since
// every header lookup of every request runs each byte of the name through it.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

bool isTokenByte(unsigned char c) { return kTokenBytes[c]; }

// Whether canonicalisation leaves name as it is: true for a name holding a non-token byte, and for
// one whose letters already have the canonical case.
bool isCanonical(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return true;
  }
  bool upper_next = true;
  for (unsigned char c : name) {
    if (upper_next && c >= 'a' && c <= 'z') return false;
    if (!upper_next && c >= 'A' && c <= 'Z') return false;
    upper_next = c == '-';
  }
  return true;
}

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
    if (isCanonical(name)) {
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

bool nameLess(const HeaderSet::Entry& entry, std::string_view name) { return entry.first < name; }

}  // namespace

std::string HeaderSet::canonicalName(std::string_view name) {
  return std::string(CanonicalKey(name).view());
}

std::vector<HeaderSet::Entry>::iterator HeaderSet::find(std::string_view canonical) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), canonical, nameLess);
  return it != entries_.end() && it->first == canonical ? it : entries_.end();
}

std::vector<HeaderSet::Entry>::const_iterator HeaderSet::find(std::string_view canonical) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), canonical, nameLess);
  return it != entries_.end() && it->first == canonical ? it : entries_.end();
}

HeaderSet::Entry& HeaderSet::insertAt(std::vector<Entry>::iterator position,
                                      std::string_view canonical) {
  Entry entry;
  if (!spare_.empty()) {
    entry = std::move(spare_.back());
    spare_.pop_back();
  }
  entry.first.assign(canonical);
  return *entries_.insert(position, std::move(entry));
}

void HeaderSet::set(std::string_view name, std::string_view value) {
  CanonicalKey key(name);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key.view(), nameLess);
  Entry& entry = it != entries_.end() && it->first == key.view() ? *it : insertAt(it, key.view());
  // resize(1) keeps the first value's buffer, both for a live entry and for a recycled one.
  entry.second.resize(1);
  entry.second[0].assign(value);
}

void HeaderSet::add(std::string_view name, std::string_view value) {
  CanonicalKey key(name);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key.view(), nameLess);
  if (it != entries_.end() && it->first == key.view()) {
    it->second.emplace_back(value);
    return;
  }
  Entry& entry = insertAt(it, key.view());
  entry.second.resize(1);
  entry.second[0].assign(value);
}

std::string_view HeaderSet::get(std::string_view name) const {
  auto it = find(CanonicalKey(name).view());
  if (it == entries_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>* HeaderSet::values(std::string_view name) const {
  auto it = find(CanonicalKey(name).view());
  return it == entries_.end() ? nullptr : &it->second;
}

bool HeaderSet::has(std::string_view name) const {
  return find(CanonicalKey(name).view()) != entries_.end();
}

void HeaderSet::remove(std::string_view name) {
  auto it = find(CanonicalKey(name).view());
  if (it == entries_.end()) return;
  spare_.push_back(std::move(*it));
  entries_.erase(it);
}

void HeaderSet::clear() {
  for (Entry& entry : entries_) spare_.push_back(std::move(entry));
  entries_.clear();
}
