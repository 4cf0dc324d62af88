#ifndef BUCKET_S3_CLIENT_H_
#define BUCKET_S3_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bucket/s3_xml.h"
#include "bucket/signature_v4.h"
#include "http/client.h"

struct S3Failure;

// The S3 API client of bucket preparation: three bucket-level operations, path-style addressing,
// Signature Version 4 for "us-east-1", and the retry policy of bucket/retry.h.

struct CreateBucketInput {
  std::string bucket;
};

struct ListObjectVersionsInput {
  std::string bucket;
  std::optional<std::string> key_marker;         // "key-marker", sent only when set
  std::optional<std::string> version_id_marker;  // "version-id-marker", sent only when set
  std::optional<int64_t> max_keys;
};

struct DeleteObjectsInput {
  std::string bucket;
  std::vector<ObjectIdentifier> objects;
  bool quiet = false;
};

class S3Client {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // Sends nothing and cannot fail: an endpoint that does not parse makes every operation fail
  // with InvalidEndpointURL. An endpoint without "scheme://" is taken as https.
  S3Client(HttpTransport& transport, std::string_view endpoint, Credentials credentials);

  // Each operation blocks until it succeeds (true) or fails for good after at most 3 retries
  // (false, with the text of the last attempt's error in *error). Safe from many threads at once.

  // PUT on the bucket path with an empty body and no location constraint. On failure *failure,
  // when given, receives the last attempt's code and status as well.
  bool CreateBucket(const CreateBucketInput& input, std::string* error,
                    S3Failure* failure = nullptr) const;
  // GET on the bucket path with "versions"; *page is filled on success.
  bool ListObjectVersions(const ListObjectVersionsInput& input, ListVersionsPage* page,
                          std::string* error) const;
  // POST on the bucket path with "delete". On success, *not_deleted (when given) receives the
  // entries that the reply lists as errors; a reply that does not decode lists none.
  bool DeleteObjects(const DeleteObjectsInput& input, std::string* error,
                     std::vector<DeleteError>* not_deleted = nullptr) const;

  // Replaces how the client waits before a retry (std::this_thread::sleep_for by default), so
  // tests can record the delays; set it before the first call.
  void setSleep(Sleep sleep) { sleep_ = std::move(sleep); }

 private:
  // One operation with its retries; body may be null. The answer of the successful attempt is
  // left in *response; on failure, the last attempt's failure in *failure when given.
  bool perform(std::string_view method, std::string_view bucket, std::string_view query,
               const std::string* body, Response* response, std::string* error,
               S3Failure* failure = nullptr) const;

  HttpClient http_;
  Credentials credentials_;
  std::string endpoint_;
  Sleep sleep_;
};

// A new client with the run's endpoint (url_host) and keys, over the shared HTTPTransport; all
// three are read at the moment of the call.
S3Client getS3Client();

// The URL of the bucket: the endpoint ("https://" put in front when it has no scheme), the
// bucket as one strictly percent-encoded segment, the path normalised, the scheme's default port
// left out. Returns false with the parse error in *error when the endpoint is no URL.
bool bucketUrl(std::string_view endpoint, std::string_view bucket, std::string* url,
               std::string* error);

// The path with repeated slashes and "." and ".." segments removed; a trailing slash is kept.
std::string normalizeUrlPath(std::string_view path);

// The User-Agent of every request of the client.
inline constexpr const char* kS3UserAgent = "korvane-s3/" KB_VERSION;

#endif  // BUCKET_S3_CLIENT_H_
