#include "bucket/bucket_prep.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bucket/s3_client.h"
#include "bucket/s3_errors.h"
#include "bucket/s3_xml.h"
#include "cli/run_parameters.h"
#include "http/ascii.h"
#include "http/quote.h"
#include "report/fatal.h"

namespace {

constexpr int64_t kPageSize = 1000;
constexpr std::string_view kNoSuchBucket = "NoSuchBucket";

// The state that the lister and the batch tasks of one emptying share.
class Emptying {
 public:
  Emptying(const S3Client& client, const std::string& bucket) : client_(client), bucket_(bucket) {}
  Emptying(const Emptying&) = delete;
  Emptying& operator=(const Emptying&) = delete;
  ~Emptying() { waitForBatches(); }

  // Replaces whatever was recorded: the failure recorded last is the one reported.
  void record(std::string failure) {
    std::lock_guard<std::mutex> lock(failure_lock_);
    failure_ = std::move(failure);
  }

  std::string recorded() {
    std::lock_guard<std::mutex> lock(failure_lock_);
    return failure_;
  }

  UndeletedEntries undeleted() {
    std::lock_guard<std::mutex> lock(undeleted_lock_);
    return undeleted_;
  }

  // The batch's first `versions` identifiers are object versions, the rest delete markers.
  void startBatch(std::vector<ObjectIdentifier> batch, size_t versions) {
    running_batches_.fetch_add(1);
    const size_t page = pages_started_++;
    // Shared so that the batch is still ours when no thread can be made for it.
    auto owned = std::make_shared<std::vector<ObjectIdentifier>>(std::move(batch));
    try {
      tasks_.emplace_back([this, owned, versions, page] { runBatch(*owned, versions, page); });
    } catch (const std::system_error&) {
      // The batch still has to go, so the lister sends it itself.
      runBatch(*owned, versions, page);
    }
  }

  // Returns once running_batches_ is 0, with every task thread joined.
  void waitForBatches() {
    {
      std::unique_lock<std::mutex> lock(idle_lock_);
      idle_.wait(lock, [this] { return running_batches_.load() == 0; });
    }
    for (std::thread& task : tasks_) task.join();
    tasks_.clear();
  }

 private:
  void runBatch(std::vector<ObjectIdentifier>& batch, size_t versions, size_t page) {
    DeleteObjectsInput input;
    input.bucket = bucket_;
    input.objects = std::move(batch);
    input.quiet = true;
    std::string error;
    std::vector<DeleteError> not_deleted;
    if (!client_.DeleteObjects(input, &error, &not_deleted)) {
      record("DeleteObjects unexpected failure: " + error);
    } else if (!not_deleted.empty()) {
      recordUndeleted(input.objects, versions, page, not_deleted);
    }
    // Lowered under idle_lock_ so that the waiter cannot miss the wake-up between its check and
    // its sleep.
    {
      std::lock_guard<std::mutex> lock(idle_lock_);
      running_batches_.fetch_sub(1);
    }
    idle_.notify_all();
  }

  // A reply's entry counts as a delete marker when the batch sent it as one; whatever else the
  // store names counts as a version.
  void recordUndeleted(const std::vector<ObjectIdentifier>& sent, size_t versions, size_t page,
                       std::vector<DeleteError>& not_deleted) {
    std::set<std::pair<std::string_view, std::optional<std::string_view>>> markers;
    for (size_t i = versions; i < sent.size(); ++i) {
      markers.emplace(sent[i].key, sent[i].version_id);
    }
    int64_t marker_count = 0;
    for (const DeleteError& entry : not_deleted) {
      marker_count += markers.count({entry.object.key, entry.object.version_id}) > 0 ? 1 : 0;
    }
    std::lock_guard<std::mutex> lock(undeleted_lock_);
    undeleted_.delete_markers += marker_count;
    undeleted_.versions += static_cast<int64_t>(not_deleted.size()) - marker_count;
    if (page < first_undeleted_page_) {
      first_undeleted_page_ = page;
      undeleted_.first = std::move(not_deleted.front());
    }
  }

  const S3Client& client_;
  const std::string& bucket_;
  std::mutex undeleted_lock_;  // guards undeleted_ and first_undeleted_page_
  UndeletedEntries undeleted_;
  size_t first_undeleted_page_ = SIZE_MAX;
  size_t pages_started_ = 0;  // touched by the lister only
  std::mutex failure_lock_;   // guards failure_
  std::string failure_;
  std::atomic<int32_t> running_batches_{0};
  std::mutex idle_lock_;  // pairs with idle_ for the wait on running_batches_
  std::condition_variable idle_;
  std::vector<std::thread> tasks_;  // touched by the lister only
};

// "1 version", "2 versions".
std::string counted(int64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

bool startsWithNoSuchBucket(const std::string& error) {
  return error.size() >= kNoSuchBucket.size() &&
         error.compare(0, kNoSuchBucket.size(), kNoSuchBucket) == 0;
}

// The store says that the bucket exists and is ours, which is all that creation is for (S3 answers
// so outside us-east-1, and to a creation retried after a lost answer). "BucketAlreadyExists",
// someone else's bucket, stays fatal.
bool isOwnBucket(const S3Failure& failure) {
  return failure.status == 409 && failure.code == "BucketAlreadyOwnedByYou";
}

}  // namespace

std::string emptyBucket(const S3Client& client, const std::string& bucket,
                        UndeletedEntries* undeleted) {
  Emptying emptying(client, bucket);
  ListObjectVersionsInput request;
  request.bucket = bucket;
  request.max_keys = kPageSize;

  // The no-progress guard: the previous request's position and answer, and how many answers in a
  // row were the same for the same position.
  ListVersionsPage previous;
  std::optional<std::string> previous_key_marker;
  std::optional<std::string> previous_version_id_marker;
  int identical_pages = 0;

  while (true) {
    ListVersionsPage page;
    std::string error;
    if (!client.ListObjectVersions(request, &page, &error)) {
      if (startsWithNoSuchBucket(error)) {
        emptying.waitForBatches();
        if (undeleted != nullptr) *undeleted = emptying.undeleted();
        return {};
      }
      emptying.record("ListObjectVersions unexpected failure: " + error);
      break;
    }

    const bool same_position = identical_pages > 0 && request.key_marker == previous_key_marker &&
                               request.version_id_marker == previous_version_id_marker;
    identical_pages = same_position && page == previous ? identical_pages + 1 : 1;
    if (identical_pages >= kNoProgressLimit) {
      emptying.record("ListObjectVersions unexpected failure: the listing made no progress after " +
                      std::to_string(kNoProgressLimit) + " identical pages");
      break;
    }
    previous_key_marker = request.key_marker;
    previous_version_id_marker = request.version_id_marker;

    std::vector<ObjectIdentifier> batch;
    batch.reserve(page.versions.size() + page.delete_markers.size());
    batch.insert(batch.end(), page.versions.begin(), page.versions.end());
    batch.insert(batch.end(), page.delete_markers.begin(), page.delete_markers.end());
    if (!batch.empty()) emptying.startBatch(std::move(batch), page.versions.size());

    if (!page.is_truncated) break;
    // Markers exactly as returned; a page without them starts the listing again from the top.
    request.key_marker = page.next_key_marker;
    request.version_id_marker = page.next_version_id_marker;
    previous = std::move(page);
  }

  emptying.waitForBatches();
  if (undeleted != nullptr) *undeleted = emptying.undeleted();
  return emptying.recorded();
}

void createBucket() {
  const S3Client client = getS3Client();
  std::string error;
  S3Failure failure;
  if (!client.CreateBucket(CreateBucketInput{run_parameters.bucket}, &error, &failure) &&
      !isOwnBucket(failure)) {
    fatalf("FATAL: Unable to create bucket %s (is your access and secret correct?): %s",
           run_parameters.bucket.c_str(), error.c_str());
  }
}

std::string undeletedWarning(const std::string& bucket, const UndeletedEntries& undeleted) {
  std::string text = "WARNING: Bucket " + bucket + " is not empty: the store did not delete ";
  text += counted(undeleted.versions, "version") + " and " +
          counted(undeleted.delete_markers, "delete marker");
  if (undeleted.first) {
    const DeleteError& first = *undeleted.first;
    text += "; the first: key " + quoted(first.object.key) + ", version ";
    text += first.object.version_id ? quoted(*first.object.version_id) : "(none)";
    text += ": ";
    // A code is a word; anything else the store sent is shown escaped.
    const bool plain = !first.code.empty() && std::all_of(first.code.begin(), first.code.end(),
                                                          [](char c) { return isAsciiAlnum(c); });
    text += plain ? first.code : quoted(first.code);
  }
  return text;
}

void deleteAllObjects() {
  const S3Client client = getS3Client();
  UndeletedEntries undeleted;
  const std::string failure = emptyBucket(client, run_parameters.bucket, &undeleted);
  if (undeleted.versions + undeleted.delete_markers > 0) {
    warning(undeletedWarning(run_parameters.bucket, undeleted));
  }
  if (!failure.empty()) fatalf("FATAL: Unable to delete objects from bucket: %s", failure.c_str());
}
