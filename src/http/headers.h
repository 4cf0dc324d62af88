#ifndef HTTP_HEADERS_H_
#define HTTP_HEADERS_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The header set of a request or response: canonical header names, each with an ordered list of
// values. Entries are kept sorted by name, so iteration is in byte order of the canonical names.
// Setting an existing name reuses its storage, which keeps a request that is rebuilt in place
// free of allocations once its strings have grown to size.
class HeaderSet {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  // Iterates the entries in the order of their names.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    reference operator*() const { return (*entries_)[*at_]; }
    pointer operator->() const { return &(*entries_)[*at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class HeaderSet;
    const_iterator(const std::vector<Entry>* entries, const uint32_t* at)
        : entries_(entries), at_(at) {}
    const std::vector<Entry>* entries_ = nullptr;
    const uint32_t* at_ = nullptr;
  };

  // The canonical form of a header name: a name made only of token characters has its first
  // letter and every letter after a hyphen upper-cased and the rest lower-cased ("content-md5"
  // gives "Content-Md5"); a name holding any other byte is returned unchanged.
  static std::string canonicalName(std::string_view name);

  // Replaces all values of the header by the one value.
  void set(std::string_view name, std::string_view value);
  // Appends one more value to the header.
  void add(std::string_view name, std::string_view value);
  // The same for a name that is already in canonical form (what canonicalName() gives): the
  // reader of answers knows the common names' forms and skips working them out again.
  void addCanonical(std::string_view canonical, std::string_view value);
  // set() for a name already in canonical form.
  void setCanonical(std::string_view canonical, std::string_view value);
  // The first value of the header, or empty text when it is absent or has no value.
  std::string_view get(std::string_view name) const;
  // get() for a name already in canonical form.
  std::string_view getCanonical(std::string_view canonical) const;
  // All values of the header, or nullptr when it is absent.
  const std::vector<std::string>* values(std::string_view name) const;
  bool has(std::string_view name) const;
  // values() and has() for a name already in canonical form, as a literal in the code is
  // ("Accept-Encoding"): the lookups on every request's path skip working the form out.
  const std::vector<std::string>* valuesCanonical(std::string_view canonical) const;
  bool hasCanonical(std::string_view canonical) const {
    return valuesCanonical(canonical) != nullptr;
  }
  void remove(std::string_view name);
  // Removes every header; their storage is kept for the names added next.
  void clear() { order_.clear(); }

  const_iterator begin() const { return {&entries_, order_.data()}; }
  const_iterator end() const { return {&entries_, order_.data() + order_.size()}; }
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

 private:
  // Where canonical is in order_, or where it would go.
  size_t position(std::string_view canonical) const;
  bool at(size_t position, std::string_view canonical) const;
  // A fresh entry named canonical, put in order at position; its values are left as they were.
  Entry& insertAt(size_t position, std::string_view canonical);

  // Entries in the order they were added; those from order_.size() on are spare: taken out by
  // clear() and remove() with the capacity of their strings, so that a set that is cleared and
  // filled again per request (a worker's request, a loop's response) stops allocating once it
  // has seen its usual headers, and a new name moves only an index, not an entry.
  std::vector<Entry> entries_;
  std::vector<uint32_t> order_;  // indices of the live entries, by name
};

#endif  // HTTP_HEADERS_H_
