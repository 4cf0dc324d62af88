#include "cli/endpoint_userinfo.h"

namespace {

// Where the authority starts: after the first "://", or at 0 for a text without a scheme.
size_t authorityStart(std::string_view url) {
  const size_t separator = url.find("://");
  return separator == std::string_view::npos ? 0 : separator + 3;
}

size_t authorityEnd(std::string_view url, size_t start) {
  const size_t end = url.find_first_of("/?#", start);
  return end == std::string_view::npos ? url.size() : end;
}

// The last "@" at or after start, npos when none.
size_t lastAt(std::string_view url, size_t start) {
  const size_t at = url.rfind('@');
  return at == std::string_view::npos || at < start ? std::string_view::npos : at;
}

}  // namespace

std::string endpointWithoutUserinfo(std::string_view url) {
  const size_t start = authorityStart(url);
  const size_t at = lastAt(url.substr(0, authorityEnd(url, start)), start);
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(at + 1);
  return out;
}

std::optional<std::pair<size_t, size_t>> endpointPasswordBytes(std::string_view url) {
  const size_t start = authorityStart(url);
  const size_t at = lastAt(url, start);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::make_pair(colon + 1, at);
}

std::string endpointShown(std::string_view url) {
  const auto password = endpointPasswordBytes(url);
  if (!password) return std::string(url);
  std::string out(url.substr(0, password->first));
  out += "***";
  out += url.substr(password->second);
  return out;
}

bool endpointUserinfoIsAmbiguous(std::string_view url) {
  const size_t start = authorityStart(url);
  const size_t at = lastAt(url, start);
  return at != std::string_view::npos && at > authorityEnd(url, start);
}
