// Whole runs through Debian's tinyproxy, the way a user behind a proxy has it: the store under a
// host name (not loopback, so the proxy is used), which a hosts file made for the test maps to
// 127.0.0.1. The file is bind-mounted over /etc/hosts in a private mount namespace that holds
// tinyproxy and the tool, so nothing outside the test sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/fake_s3_server.h"
#include "support/process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
constexpr const char* kStoreName = "s3.korvane-test.example";

// The shell that runs inside the namespace: hosts file in place, tinyproxy up (at most 5 s),
// then the tool with the rest of the arguments.
constexpr const char* kScript = R"(set -e
mount --bind "$1" /etc/hosts
"$2" -d -c "$3" &
proxy=$!
trap 'kill $proxy 2>/dev/null' EXIT
for _ in $(seq 250); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$4") 2>/dev/null; then break; fi
  sleep 0.02
done
shift 4
set +e
"$@"
)";

class ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kTinyproxy, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
    // A private mount namespace needs root (CI runs as root); elsewhere the test cannot make
    // the hosts entry and says so.
    if (fake::runProcess("/usr/bin/unshare", {"-m", "true"}).exit_status != 0) {
      GTEST_SKIP() << "cannot make a private mount namespace (needs root)";
    }
    std::ofstream(dir_.file("hosts")) << "127.0.0.1 localhost\n127.0.0.1 " << kStoreName << "\n";
    proxy_port_ = fake::closedPort();
    std::ofstream(dir_.file("tinyproxy.conf"))
        << "Port " << proxy_port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\n"
        << "Allow 127.0.0.1\nLogLevel Critical\nDisableViaHeader Yes\n";
  }

  // One run of the tool through the proxy against store, with the given endpoint and workers.
  fake::ProcessResult run(const std::string& endpoint, const std::string& proxy_variable,
                          int workers, const std::string& ca_file = "") {
    fake::ProcessOptions options;
    options.cwd = dir_.path();
    options.timeout = std::chrono::seconds(120);
    options.env[proxy_variable] = "http://127.0.0.1:" + std::to_string(proxy_port_);
    if (!ca_file.empty()) options.env["SSL_CERT_FILE"] = ca_file;
    return fake::runProcess("/usr/bin/unshare",
                            {"-m",
                             "--propagation",
                             "private",
                             "/bin/bash",
                             "-c",
                             kScript,
                             "proxied-run",
                             dir_.file("hosts"),
                             kTinyproxy,
                             dir_.file("tinyproxy.conf"),
                             std::to_string(proxy_port_),
                             KB_BINARY,
                             "-a",
                             "AKPROXY",
                             "-s",
                             "proxy-secret",
                             "-u",
                             endpoint,
                             "-b",
                             "proxied",
                             "-d",
                             "1",
                             "-t",
                             std::to_string(workers),
                             "-z",
                             "4K"},
                            options);
  }

  // Every request of the run reached the store through the proxy, none failed, and every
  // upload was deleted again.
  static void expectWholeRun(const fake::ProcessResult& result, const fake::FakeS3Server& store) {
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Benchmark completed."));
    EXPECT_THAT(result.out, Not(HasSubstr(" status ")));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(store.versions("proxied").empty());
  }

  fake::TempDir dir_;
  uint16_t proxy_port_ = 0;
};

TEST_F(ProxyE2E, PlainHttpThroughTinyproxy) {
  fake::FakeS3Server store;
  store.requireSignatures("AKPROXY", "proxy-secret");
  const std::string endpoint =
      std::string("http://") + kStoreName + ":" + std::to_string(store.port());
  for (int workers : {1, 4, 16}) {
    SCOPED_TRACE(workers);
    store.clearJournal();
    const fake::ProcessResult result = run(endpoint, "HTTP_PROXY", workers);
    expectWholeRun(result, store);
    // tinyproxy forwards absolute-form requests in origin form; the Host is the store's name.
    const auto journal = store.journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.front().header("Host"),
              std::string(kStoreName) + ":" + std::to_string(store.port()));
  }
}

TEST_F(ProxyE2E, HttpsThroughTinyproxy) {
  const fake::TestCertificates certs = fake::makeTestCertificates(dir_.path(), {kStoreName});
  fake::FakeS3Server store({true, certs.cert_pem_file, certs.key_pem_file, false});
  store.requireSignatures("AKPROXY", "proxy-secret");
  const std::string endpoint =
      std::string("https://") + kStoreName + ":" + std::to_string(store.port());
  for (int workers : {1, 16}) {
    SCOPED_TRACE(workers);
    const fake::ProcessResult result = run(endpoint, "HTTPS_PROXY", workers, certs.ca_pem_file);
    expectWholeRun(result, store);
    ASSERT_FALSE(store.journal().empty());
    EXPECT_TRUE(store.journal().back().tls);
  }
}

}  // namespace
