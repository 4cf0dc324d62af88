#ifndef BUCKET_BUCKET_PREP_H_
#define BUCKET_BUCKET_PREP_H_

#include <string>

class S3Client;

// Bucket preparation before the first loop, each step with a client of its own from getS3Client().

// Makes sure the run's bucket exists. Returns when the store answered the creation with success
// or with 409 "BucketAlreadyOwnedByYou"; any other failure ends the process with
// "FATAL: Unable to create bucket ...".
void createBucket();

// Removes every object version and delete marker from the run's bucket. Returns when all pages are
// deleted or the bucket does not exist; otherwise ends the process with "FATAL: Unable to delete
// objects from bucket: " and the failure recorded last.
void deleteAllObjects();

// The work of deleteAllObjects(): lists on the calling thread, deletes each page with entries on a
// thread of its own and waits for every one. Returns the failure recorded last, or empty text when
// there was none or the bucket does not exist.
std::string emptyBucket(const S3Client& client, const std::string& bucket);

// Identical answers to one listing position after which emptying gives up: a store that keeps
// answering "truncated" without moving on would otherwise be listed for ever.
inline constexpr int kNoProgressLimit = 100;

#endif  // BUCKET_BUCKET_PREP_H_
