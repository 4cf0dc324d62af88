/*
 * Gives the tests their access to a real S3 store: signed requests, runs of the benchmark binary
 * and walks through version listings. RealStoreTest::SetUp reads the environment and calls
 * initHttp before a test body runs, and the StoreAccess it keeps is passed to the other functions.
 * storeRequest signs and sends through httpClient, while listAllVersions goes through an S3Client
 * and listingSummary turns its pages into text. Failures come back as values, so the calling test
 * decides what to assert.
 */
#include "rgw/rgw_store.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "bucket/s3_client.h"
#include "http/client.h"
#include "http/url.h"
#include "signing/digest.h"
#include "signing/signature_v2.h"

std::optional<StoreAccess> storeFromEnvironment() {
  // An unset variable becomes an empty string, since a std::string must not be built from a null
  // pointer; one emptiness check then covers both cases.
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value == nullptr ? "" : value);
  };
  StoreAccess store{variable("KB_RGW_ENDPOINT"), variable("KB_RGW_ACCESS"),
                    variable("KB_RGW_SECRET")};
  if (store.endpoint.empty() || store.access_key.empty() || store.secret_key.empty()) {
    return std::nullopt;
  }
  // The paths appended later begin with "/", so a slash kept here would be doubled. The check
  // above makes the first back() valid.
  while (store.endpoint.back() == '/') {
    store.endpoint.pop_back();
  }
  return store;
}

std::string uniqueBucketName(std::string_view label) {
  // The process id separates concurrent processes and the serial separates calls within one
  // millisecond. The clock part wraps after 100,000 seconds, about 28 hours: label "full", process
  // 4242 and clock 1700000123456 give "kb-full-4242-123456-0".
  static std::atomic<int> serial{0};
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return "kb-" + std::string(label) + "-" + std::to_string(getpid()) + "-" +
         std::to_string(now % 100000000) + "-" + std::to_string(serial.fetch_add(1));
}

std::string objectPath(std::string_view bucket, std::string_view key) {
  std::string path = "/" + std::string(bucket) + "/";
  size_t start = 0;
  while (true) {
    // Each piece between slashes is encoded alone, so the slashes stay literal. For the last piece
    // slash is npos, and substr cuts the huge count down to what is left; a key ending in "/" ends
    // with an empty piece.
    size_t slash = key.find('/', start);
    path += percentEncodeStrict(key.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      return path;
    }
    path += '/';
    start = slash + 1;
  }
}

StoreReply storeRequest(const StoreAccess& store, std::string_view method, std::string_view path,
                        std::string_view body, std::string_view sub_resource) {
  StoreReply reply;
  std::string url = store.endpoint + std::string(path);
  if (!sub_resource.empty()) {
    url += "?" + std::string(sub_resource);
  }
  Request request;
  // A URL that cannot be used returns here with status 0 and the text in error, before anything is
  // sent.
  if (!request.reset(method, url, &reply.error)) {
    return reply;
  }
  // Content-MD5 is part of the string that Signature Version 2 signs, so it must be set before
  // signing. The body is passed as a pointer into the caller's view, which has to stay valid until
  // send returns. An empty body still gets its digest.
  if (method == "PUT" || method == "POST") {
    request.has_body = true;
    request.body = body.data();
    request.body_size = body.size();
    request.headers.set("Content-MD5", base64Encode(md5(body.data(), body.size())));
  }
  std::time_t now = std::time(nullptr);
  setSignatureAt(request, now, store.access_key, store.secret_key);
  if (!sub_resource.empty()) {
    // The phase signer signs the path alone; the store also signs a sub-resource, so the string
    // to sign is built again with it.
    std::string resource = request.url.escapedPath() + "?" + std::string(sub_resource);
    // Built from the headers as setSignatureAt left them, so this must follow that call. For
    // "/bucket" and "versioning" the resource is "/bucket?versioning", and the new Authorization
    // value takes the place of the first.
    std::string to_sign = stringToSignV2(request.headers, method, resource);
    request.headers.set("Authorization", "AWS " + store.access_key + ":" +
                                             base64Encode(hmacSHA1(store.secret_key, to_sign)));
  }
  Response response;
  if (httpClient.send(request, BodyMode::kCollect, &response, &reply.error)) {
    reply.status = response.status_code;
    reply.body = std::move(response.body);
  }
  return reply;
}

fake::ProcessResult runBenchmark(const StoreAccess& store, std::string_view access_key,
                                 std::string_view secret_key, std::string_view bucket,
                                 const std::vector<std::string>& options, std::string* log) {
  fake::TempDir dir;
  std::vector<std::string> args = {"-a", std::string(access_key), "-s", std::string(secret_key),
                                   "-u", store.endpoint,          "-b", std::string(bucket)};
  args.insert(args.end(), options.begin(), options.end());
  fake::ProcessOptions process;
  process.cwd = dir.path();
  process.timeout = std::chrono::seconds(180);
  fake::ProcessResult result = fake::runProcess(KB_BINARY, args, process);
  // dir is local to this call, so the log has to be read before returning.
  if (log != nullptr) {
    *log = fake::readFile(dir.file("benchmark.log"));
  }
  return result;
}

bool listAllVersions(const StoreAccess& store, std::string_view bucket,
                     std::vector<ListVersionsPage>* pages, std::string* error) {
  S3Client client(HTTPTransport, store.endpoint, Credentials{store.access_key, store.secret_key});
  ListObjectVersionsInput input;
  input.bucket = std::string(bucket);
  input.max_keys = 1000;
  // Clearing first lets a caller reuse one vector for a listing before and after a run. After a
  // failure it holds the pages read so far.
  pages->clear();
  while (static_cast<int>(pages->size()) < kMaxListingPages) {
    ListVersionsPage page;
    if (!client.ListObjectVersions(input, &page, error)) {
      return false;
    }
    pages->push_back(page);
    // Tested before the page limit, so a listing of exactly kMaxListingPages pages succeeds. With
    // 1000 entries a page, 1312 entries take two pages, of 1000 and 312.
    if (!page.is_truncated) {
      return true;
    }
    // Both markers are carried over, because a page can end between two versions of the same key.
    input.key_marker = page.next_key_marker;
    input.version_id_marker = page.next_version_id_marker;
  }
  *error = "the listing did not end within " + std::to_string(kMaxListingPages) + " pages";
  return false;
}

std::string listingSummary(const std::vector<ListVersionsPage>& pages) {
  size_t versions = 0;
  size_t markers = 0;
  // Points into pages, which outlives this call. Within a page a version is preferred to a delete
  // marker, but a marker on an earlier page comes before a version on a later one.
  const ObjectIdentifier* first = nullptr;
  for (const ListVersionsPage& page : pages) {
    versions += page.versions.size();
    markers += page.delete_markers.size();
    if (first == nullptr && !page.versions.empty()) {
      first = &page.versions.front();
    }
    if (first == nullptr && !page.delete_markers.empty()) {
      first = &page.delete_markers.front();
    }
  }
  std::string summary = std::to_string(pages.size()) + " pages, " + std::to_string(versions) +
                        " versions, " + std::to_string(markers) + " delete markers";
  // With nothing left the text ends after the counts, and tests compare that exact string, so its
  // wording matters.
  if (first != nullptr) {
    summary += ", first " + first->key + " " + first->version_id.value_or("(no version id)");
  }
  return summary;
}

void RealStoreTest::SetUp() {
  std::optional<StoreAccess> store = storeFromEnvironment();
  if (!store) {
    // The test command sets KB_RGW_REQUIRED: there a missing store is a failure, not a skip.
    if (std::getenv("KB_RGW_REQUIRED") != nullptr) {
      // FAIL and GTEST_SKIP both return from SetUp, and googletest then does not run the test
      // body, so store_ is not used unset.
      FAIL() << "KB_RGW_REQUIRED is set but KB_RGW_ENDPOINT, KB_RGW_ACCESS or KB_RGW_SECRET is not";
    }
    GTEST_SKIP() << "no store: set KB_RGW_ENDPOINT, KB_RGW_ACCESS and KB_RGW_SECRET "
                    "(scripts/local-rgw.sh starts one)";
  }
  store_ = *store;
  initHttp();
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": empty lines in the middle are kept, and the loop stops once
  // start reaches the end. Empty text gives no lines.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
