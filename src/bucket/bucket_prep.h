#ifndef BUCKET_BUCKET_PREP_H_
#define BUCKET_BUCKET_PREP_H_

#include <cstdint>
#include <optional>
#include <string>

#include "bucket/s3_xml.h"

class S3Client;

// Bucket preparation before the first loop, each step with a client of its own from getS3Client().

// Makes sure the run's bucket exists. Returns when the store answered the creation with success
// or with 409 "BucketAlreadyOwnedByYou"; any other failure ends the process with
// "FATAL: Unable to create bucket ...".
void createBucket();

// Removes every object version and delete marker from the run's bucket. Returns when all pages are
// deleted or the bucket does not exist; otherwise ends the process with "FATAL: Unable to delete
// objects from bucket: " and the failure recorded last. Entries that the store's replies list as
// not deleted are no failure, but they give one warning line (undeletedWarning) first.
void deleteAllObjects();

// The entries that the DeleteObjects replies of one emptying listed as errors.
struct UndeletedEntries {
  int64_t versions = 0;
  int64_t delete_markers = 0;
  std::optional<DeleteError> first;  // the first one listed for the earliest page that had any
};

// The work of deleteAllObjects(): lists on the calling thread, deletes each page with entries on a
// thread of its own and waits for every one. Returns the failure recorded last, or empty text when
// there was none or the bucket does not exist; *undeleted (when given) receives what the replies
// listed as not deleted.
std::string emptyBucket(const S3Client& client, const std::string& bucket,
                        UndeletedEntries* undeleted = nullptr);

// "WARNING: Bucket <b> is not empty: the store did not delete <n> version(s) and <m> delete
// marker(s); the first: key "<k>", version "<v>": <code>" (version (none) when the store gave
// none, a code other than a plain word in quotes).
std::string undeletedWarning(const std::string& bucket, const UndeletedEntries& undeleted);

// Identical answers to one listing position after which emptying gives up: a store that keeps
// answering "truncated" without moving on would otherwise be listed for ever.
inline constexpr int kNoProgressLimit = 100;

#endif  // BUCKET_BUCKET_PREP_H_
