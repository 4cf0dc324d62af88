// The real store's gateway restarted while a run uploads: the run either completes through
// the reconnect or ends with its fatal line, and never hangs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "rgw/rgw_store.h"

namespace {

TEST_F(RealStoreTest, GatewayRestartedMidUploadEndsTheRunOneWayOrTheOther) {
  const char* store_dir = std::getenv("KB_RGW_DIR");
  if (store_dir == nullptr || *store_dir == '\0') {
    GTEST_SKIP() << "KB_RGW_DIR (the store's directory for scripts/local-rgw.sh) is not set";
  }
  const std::string bucket = uniqueBucketName("restart");
  fake::TempDir dir;
  fake::ProcessOptions options;
  options.cwd = dir.path();
  options.timeout = std::chrono::seconds(150);
  bool uploading = false;
  fake::ProcessResult restart;
  options.while_running = [&](int) {
    // The upload phase has begun once the bucket lists an object (at most 30 s).
    for (int i = 0; i < 300 && !uploading; ++i) {
      const StoreReply listing = storeRequest(store(), "GET", "/" + bucket);
      uploading = listing.status == 200 && listing.body.find("<Key>Object-") != std::string::npos;
      if (!uploading) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!uploading) return;
    fake::ProcessOptions script;
    script.timeout = std::chrono::seconds(90);
    restart = fake::runProcess("/bin/bash", {KB_LOCAL_RGW, "restart-rgw", store_dir}, script);
  };
  const fake::ProcessResult run =
      fake::runProcess(KB_BINARY,
                       {"-a", store().access_key, "-s", store().secret_key, "-u", store().endpoint,
                        "-b", bucket, "-d", "4", "-t", "4", "-z", "4K"},
                       options);
  ASSERT_TRUE(uploading) << run.out << run.err;
  ASSERT_EQ(restart.exit_status, 0) << restart.err;
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  if (run.exit_status == 1) {
    const std::regex fatal(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d FATAL: Error (retry of )?(uploading|downloading|)"
        R"(deleting) object )" +
        store().endpoint + "/" + bucket + R"(/Object-\d+: .+\n)");
    EXPECT_TRUE(std::regex_match(run.err, fatal)) << run.err;
  } else {
    // Requests the gateway refused while it started up are failed requests: status 3.
    EXPECT_TRUE(run.exit_status == 0 || run.exit_status == 3) << run.exit_status << run.err;
    EXPECT_NE(run.out.find("\nBenchmark completed. Slowdowns: "), std::string::npos) << run.out;
  }
  std::cerr << "gateway restart: exit " << run.exit_status << ", " << run.err;

  // Whatever the run left goes: preparation empties the bucket.
  const fake::ProcessResult cleanup =
      runBenchmark(store(), store().access_key, store().secret_key, bucket, {"-l", "0"});
  EXPECT_EQ(cleanup.exit_status, 0) << cleanup.err;
}

}  // namespace
