#ifndef RGW_RGW_STORE_H_
#define RGW_RGW_STORE_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bucket/s3_xml.h"
#include "support/process.h"

// Access to the real S3 store that scripts/local-rgw.sh started, and the few plain S3 requests
// that the tests need beside the tool itself.

struct StoreAccess {
  std::string endpoint;  // "http://127.0.0.1:PORT", no trailing slash
  std::string access_key;
  std::string secret_key;
};

// The store named by KB_RGW_ENDPOINT, KB_RGW_ACCESS and KB_RGW_SECRET; nullopt when any of them
// is unset or empty, so that the tests can skip.
std::optional<StoreAccess> storeFromEnvironment();

// A valid bucket name that no other test, and no earlier run against the same store, uses:
// "kb-" + label + a suffix made from the process id and the clock.
std::string uniqueBucketName(std::string_view label);

// "/bucket/key" with every byte of the key outside the unreserved set percent-encoded, "/" kept.
std::string objectPath(std::string_view bucket, std::string_view key);

struct StoreReply {
  int status = 0;  // 0 when no answer came; error then holds the transport's text
  std::string body;
  std::string error;
};

// Sends one request signed with Signature Version 2 under the store's keys. path is
// percent-encoded and starts with "/"; sub_resource ("versioning", ...) goes into the query and
// into the signed resource. PUT and POST send body with its Content-MD5. Safe from any thread.
StoreReply storeRequest(const StoreAccess& store, std::string_view method, std::string_view path,
                        std::string_view body = {}, std::string_view sub_resource = {});

// Runs korvane-bench with the store's endpoint and the given keys on bucket in a fresh directory,
// plus extra options; the directory's benchmark.log is returned in *log when log is not null.
fake::ProcessResult runBenchmark(const StoreAccess& store, std::string_view access_key,
                                 std::string_view secret_key, std::string_view bucket,
                                 const std::vector<std::string>& options,
                                 std::string* log = nullptr);

// Every page of the bucket's ListObjectVersions, through the tool's own S3 client and its
// markers; false with *error on a failed call or after kMaxListingPages pages.
bool listAllVersions(const StoreAccess& store, std::string_view bucket,
                     std::vector<ListVersionsPage>* pages, std::string* error);
inline constexpr int kMaxListingPages = 50;

// "P pages, V versions, M delete markers", and the first entry left when there is one: a
// readable account of a listing for failure messages.
std::string listingSummary(const std::vector<ListVersionsPage>& pages);

// Lines of text split at line feeds; a final line feed ends the last line and adds none.
std::vector<std::string> splitLines(std::string_view text);

// Skips the test when no store is configured; otherwise store() is the store to use.
class RealStoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const StoreAccess& store() const { return store_; }

 private:
  StoreAccess store_;
};

#endif  // RGW_RGW_STORE_H_
