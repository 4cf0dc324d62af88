#ifndef HTTP_HEADERS_H_
#define HTTP_HEADERS_H_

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

  // The canonical form of a header name: a name made only of token characters has its first
  // letter and every letter after a hyphen upper-cased and the rest lower-cased ("content-md5"
  // gives "Content-Md5"); a name holding any other byte is returned unchanged.
  static std::string canonicalName(std::string_view name);

  // Replaces all values of the header by the one value.
  void set(std::string_view name, std::string_view value);
  // Appends one more value to the header.
  void add(std::string_view name, std::string_view value);
  // The first value of the header, or empty text when it is absent or has no value.
  std::string_view get(std::string_view name) const;
  // All values of the header, or nullptr when it is absent.
  const std::vector<std::string>* values(std::string_view name) const;
  bool has(std::string_view name) const;
  void remove(std::string_view name);
  // Removes every header; their storage is kept for the names added next.
  void clear();

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry>::iterator find(std::string_view canonical);
  std::vector<Entry>::const_iterator find(std::string_view canonical) const;
  Entry& insertAt(std::vector<Entry>::iterator position, std::string_view canonical);

  std::vector<Entry> entries_;
  // Entries taken out by clear() and remove(), with the capacity of their strings, so that a set
  // that is cleared and filled again per request (a worker's request, a thread's response) stops
  // allocating once it has seen its usual headers. Never visible through the interface.
  std::vector<Entry> spare_;
};

#endif  // HTTP_HEADERS_H_
