#include "signing/signature_v2.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/run_parameters.h"
#include "http/ascii.h"
#include "http/client.h"
#include "signing/digest.h"

namespace {

constexpr size_t kAmzDateLength = 16;

// Writes value as exactly `width` decimal digits with leading zeros.
char* putDigits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "yyyymmddThhmmssZ" into a buffer of 17, without touching the heap (16 bytes is past the
// small-string limit).
void formatAmzDate(std::time_t t, char (&out)[kAmzDateLength + 1]) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char* p = putDigits(out, utc.tm_year + 1900, 4);
  p = putDigits(p, utc.tm_mon + 1, 2);
  p = putDigits(p, utc.tm_mday, 2);
  *p++ = 'T';
  p = putDigits(p, utc.tm_hour, 2);
  p = putDigits(p, utc.tm_min, 2);
  p = putDigits(p, utc.tm_sec, 2);
  *p++ = 'Z';
  *p = '\0';
}

// The date text of the last second this thread signed in: a worker signs many requests a second.
const char* cachedAmzDate(std::time_t now) {
  thread_local std::time_t second = -1;
  thread_local char text[kAmzDateLength + 1];
  if (now != second) {
    formatAmzDate(now, text);
    second = now;
  }
  return text;
}

// The prepared key of the last secret this thread signed with; made again when the secret
// changes (tests sign with several).
const HmacSha1Key& cachedKey(std::string_view secret_key) {
  thread_local std::string secret;
  thread_local std::unique_ptr<HmacSha1Key> key;
  if (key == nullptr || secret != secret_key) {
    key = std::make_unique<HmacSha1Key>(secret_key);
    secret.assign(secret_key);
  }
  return *key;
}

bool lettersDigitsHyphens(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return isAsciiAlnum(c) || c == '-'; });
}

void appendCanonicalAmzHeaders(const HeaderSet& headers, std::string& out) {
  // Reused by every request of a worker; names are short, so they rarely leave the small-string
  // buffer.
  struct Line {
    std::string name;
    const HeaderSet::Entry* entry;  // whose first value goes with the name; null: look it up
    bool operator<(const Line& other) const { return name < other.name; }
  };
  thread_local std::vector<Line> lines;
  size_t count = 0;
  for (const HeaderSet::Entry& entry : headers) {
    // Most names are told apart by their first byte.
    const std::string_view stored = entry.first;
    if (stored.empty() || (asciiLower(stored.front()) != 'x' && !isAsciiSpace(stored.front()))) {
      continue;
    }
    const std::string_view name = trimAsciiSpace(stored);
    if (name.size() < 5 || !equalsIgnoringAsciiCase(name.substr(0, 5), "x-amz")) continue;
    if (count == lines.size()) lines.emplace_back();
    Line& line = lines[count++];
    line.name.assign(name);
    lowerAsciiInPlace(&line.name);
    // A name of letters, digits and hyphens, without white space around it, canonicalises back
    // to this entry's own name: its value is at hand.
    line.entry = name.size() == entry.first.size() && lettersDigitsHyphens(name) ? &entry : nullptr;
  }
  std::sort(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = lines[i].name;
    // Otherwise looked up again by the lower-cased name: a stored name that this does not
    // canonicalise to (one with white space around it) contributes an empty value, as the server
    // would see it.
    const HeaderSet::Entry* entry = lines[i].entry;
    const std::string_view value = entry == nullptr ? headers.get(name)
                                   : entry->second.empty()
                                       ? std::string_view()
                                       : std::string_view(entry->second.front());
    out.append(name);
    out.push_back(':');
    const size_t value_at = out.size();
    out.append(value);
    // A line break inside the value would start a line of its own.
    if (value.find('\n') != std::string_view::npos) {
      std::replace(out.begin() + static_cast<std::ptrdiff_t>(value_at), out.end(), '\n', ' ');
    }
    out.push_back('\n');
  }
}

void appendStringToSign(const HeaderSet& headers, std::string_view method,
                        std::string_view resource, std::string& out) {
  out.append(method);
  out.push_back('\n');
  out.append(headers.getCanonical("Content-Md5"));
  out.push_back('\n');
  out.append(headers.getCanonical("Content-Type"));
  out.append("\n\n");
  appendCanonicalAmzHeaders(headers, out);
  out.append(resource);
}

}  // namespace

std::string amzDate(std::time_t t) {
  char text[kAmzDateLength + 1];
  formatAmzDate(t, text);
  return std::string(text, kAmzDateLength);
}

std::string canonicalAmzHeaders(const HeaderSet& headers) {
  std::string out;
  appendCanonicalAmzHeaders(headers, out);
  return out;
}

std::string stringToSignV2(const HeaderSet& headers, std::string_view method,
                           std::string_view resource) {
  std::string out;
  appendStringToSign(headers, method, resource, out);
  return out;
}

void setSignatureAt(Request& request, std::time_t now, std::string_view access_key,
                    std::string_view secret_key) {
  // Before the string to sign is built: the date is itself one of the signed x-amz headers.
  request.headers.setCanonical("X-Amz-Date", std::string_view(cachedAmzDate(now), kAmzDateLength));

  thread_local std::string resource;
  resource.clear();
  request.url.appendEscapedPath(&resource);
  thread_local std::string to_sign;
  to_sign.clear();
  appendStringToSign(request.headers, request.method, resource, to_sign);
  const Sha1Digest digest = cachedKey(secret_key).sign(to_sign);
  char signature[32];  // 28 characters of base64 and the NUL
  const size_t signature_size = base64EncodeInto(digest.data(), digest.size(), signature);

  thread_local std::string authorization;
  authorization.assign("AWS ");
  authorization.append(access_key);
  authorization.push_back(':');
  authorization.append(signature, signature_size);
  request.headers.setCanonical("Authorization", authorization);
}

void setSignature(Request& request) {
  setSignatureAt(request, std::time(nullptr), run_parameters.access_key, run_parameters.secret_key);
}
