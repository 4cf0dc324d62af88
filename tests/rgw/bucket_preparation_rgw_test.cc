// Bucket preparation against a real store: a versioned bucket full of versions and delete
// markers, more than one listing page of them, must come out empty.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rgw/rgw_store.h"

namespace {

// 300 keys of 4 versions each and a delete marker on every third: with the odd keys below, 1312
// entries, so the 1000-entry pages make two batches that the store deletes concurrently.
constexpr int kPlainKeys = 300;
constexpr int kVersionsPerKey = 4;
// Keys that must be escaped in the URL and in the Delete document. Each gets a version before
// versioning is enabled (listed with VersionId "null"), one after, and a delete marker on top.
const char* const kOddKeys[] = {"odd/a key with spaces", "odd/plus+percent%and&amp",
                                "odd/<angle>\"quote'", "odd/\xC3\xBCtf-8 \xE2\x9C\x93"};
constexpr int kOddKeyCount = sizeof(kOddKeys) / sizeof(kOddKeys[0]);
constexpr size_t kExpectedVersions = kPlainKeys * kVersionsPerKey + kOddKeyCount * 2;
constexpr size_t kExpectedMarkers = (kPlainKeys + 2) / 3 + kOddKeyCount;
constexpr int kFillThreads = 8;

const char kVersioningOn[] =
    "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
    "<Status>Enabled</Status></VersioningConfiguration>";

// The first failure of a parallel fill, kept for the main thread to report.
class FirstError {
 public:
  void check(const StoreReply& reply, int expected, const std::string& what) {
    if (reply.status == expected) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);  // guards text_
    if (text_.empty()) {
      text_ = what + ": status " + std::to_string(reply.status) + " " + reply.error + reply.body;
    }
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Runs task(0 .. count-1) on kFillThreads threads, each claiming the next index.
template <typename Task>
void forEachInParallel(int count, Task task) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kFillThreads; t++) {
    threads.emplace_back([&] {
      for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
        task(i);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

// Creates bucket with the layout above. Returns the first failure, empty on success.
std::string fillVersionedBucket(const StoreAccess& store, const std::string& bucket) {
  FirstError error;
  error.check(storeRequest(store, "PUT", "/" + bucket), 200, "create bucket");
  for (const char* key : kOddKeys) {
    error.check(storeRequest(store, "PUT", objectPath(bucket, key), "before"), 200, key);
  }
  error.check(storeRequest(store, "PUT", "/" + bucket, kVersioningOn, "versioning"), 200,
              "enable versioning");
  if (!error.text().empty()) {
    return error.text();
  }
  forEachInParallel(kPlainKeys + kOddKeyCount, [&](int i) {
    bool odd = i >= kPlainKeys;
    std::string key = odd ? kOddKeys[i - kPlainKeys] : "plain/key-" + std::to_string(i);
    std::string path = objectPath(bucket, key);
    for (int v = odd ? kVersionsPerKey - 1 : 0; v < kVersionsPerKey; v++) {
      error.check(storeRequest(store, "PUT", path, "v" + std::to_string(v)), 200, "PUT " + key);
    }
    if (odd || i % 3 == 0) {
      error.check(storeRequest(store, "DELETE", path), 204, "DELETE " + key);
    }
  });
  return error.text();
}

struct ListingCounts {
  size_t versions = 0;
  size_t markers = 0;
  size_t null_versions = 0;
};

ListingCounts count(const std::vector<ListVersionsPage>& pages) {
  ListingCounts counts;
  for (const ListVersionsPage& page : pages) {
    counts.versions += page.versions.size();
    counts.markers += page.delete_markers.size();
    counts.null_versions +=
        std::count_if(page.versions.begin(), page.versions.end(),
                      [](const ObjectIdentifier& id) { return id.version_id == "null"; });
  }
  return counts;
}

}  // namespace

TEST_F(RealStoreTest, PreparationEmptiesAVersionedBucketOfSeveralListingPages) {
  std::string bucket = uniqueBucketName("versions");
  std::string fill_error = fillVersionedBucket(store(), bucket);
  ASSERT_EQ(fill_error, "");

  // The fill must really have made what the test is about: several pages, markers, null versions.
  std::vector<ListVersionsPage> pages;
  std::string error;
  ASSERT_TRUE(listAllVersions(store(), bucket, &pages, &error)) << error;
  ListingCounts before = count(pages);
  EXPECT_EQ(before.versions, kExpectedVersions);
  EXPECT_EQ(before.markers, kExpectedMarkers);
  EXPECT_EQ(before.null_versions, static_cast<size_t>(kOddKeyCount));
  ASSERT_GE(pages.size(), 2u);

  // No loop: the run is creation of the existing bucket and emptying, nothing else.
  fake::ProcessResult run =
      runBenchmark(store(), store().access_key, store().secret_key, bucket, {"-l", "0"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> lines = splitLines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[2], "Benchmark completed. Slowdowns:  upload: 0  download: 0  delete: 0");

  ASSERT_TRUE(listAllVersions(store(), bucket, &pages, &error)) << error;
  EXPECT_EQ(listingSummary(pages), "1 pages, 0 versions, 0 delete markers");
  // A bucket with anything left in it, even a delete marker, refuses to go.
  EXPECT_EQ(storeRequest(store(), "DELETE", "/" + bucket).status, 204);
}
