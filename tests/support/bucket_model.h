#ifndef SUPPORT_BUCKET_MODEL_H_
#define SUPPORT_BUCKET_MODEL_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/fake_s3_server.h"

// The fake server's in-memory S3 store: path-style buckets with versioning, answering requests
// as the real store does. Safe for concurrent use.

namespace fake {

// An answer of the model; a body shared with a stored object is not copied into the reply.
struct ModelAnswer {
  Reply reply;
  std::shared_ptr<const std::string> shared_body;
};

class BucketModel {
 public:
  // Answers request, whose whole body is `body` (the journal keeps only a prefix of it).
  ModelAnswer handle(const JournalEntry& request, std::string body);

  // The direct set-up and inspection calls of FakeS3Server, with the same contracts.
  void createBucket(const std::string& bucket, bool versioning);
  bool hasBucket(const std::string& bucket) const;
  void deleteBucket(const std::string& bucket);
  void putObject(const std::string& bucket, const std::string& key, std::string data);
  void putDeleteMarker(const std::string& bucket, const std::string& key);
  std::vector<ObjectVersion> versions(const std::string& bucket) const;
  void setCreateExistingFails(bool fails);
  void setPathPrefix(std::string prefix);

 private:
  enum class Versioning { kOff, kEnabled, kSuspended };
  struct Version {
    std::string id;
    bool delete_marker = false;
    std::shared_ptr<const std::string> data;
    std::string etag;  // with its quotes, as S3 sends it
    std::chrono::system_clock::time_point modified;
  };
  struct Bucket {
    Versioning versioning = Versioning::kOff;
    std::map<std::string, std::vector<Version>> keys;  // each key's versions oldest first
  };

  ModelAnswer bucketRequest(const JournalEntry& request, const std::string& bucket,
                            const std::string& body);
  ModelAnswer objectRequest(const JournalEntry& request, Bucket& bucket, const std::string& key,
                            std::string body);
  ModelAnswer listVersions(const JournalEntry& request, const std::string& name,
                           const Bucket& bucket);
  ModelAnswer deleteObjects(const std::string& body, Bucket& bucket);
  Version& putLocked(Bucket& bucket, const std::string& key, std::string data);
  Version& putMarkerLocked(Bucket& bucket, const std::string& key);
  // Gives version its id and time and makes it the key's newest.
  Version& addLocked(Bucket& bucket, const std::string& key, Version version);
  // Removes one version; true when it was a delete marker.
  static bool removeVersion(Bucket& bucket, const std::string& key, const std::string& id);
  std::string newVersionId();
  std::shared_ptr<const std::string> intern(std::string data, const std::string& etag);

  mutable std::mutex mutex_;  // guards every member below
  std::map<std::string, Bucket> buckets_;
  bool create_existing_fails_ = false;
  std::string path_prefix_;
  uint64_t next_version_ = 1;
  // Stored bodies by ETag: a benchmark writes one test object thousands of times, and every copy
  // then shares one buffer.
  std::unordered_map<std::string, std::weak_ptr<const std::string>> bodies_;
};

}  // namespace fake

#endif  // SUPPORT_BUCKET_MODEL_H_
