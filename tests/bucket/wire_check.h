#ifndef BUCKET_WIRE_CHECK_H_
#define BUCKET_WIRE_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "bucket/signature_v4.h"
#include "support/fake_s3_server.h"
#include "support/process.h"

// Helpers of the bucket tests that talk to the fake store.

// Clears the proxy variables (so that loopback traffic is never proxied) and initialises the
// HTTP layer; call before the first request.
void prepareHttpForTests();

// Checks the Signature Version 4 of a request and its payload digest from what the server
// received, with the fake store's own checker. Empty when both hold, else what is wrong.
std::string wireSignatureProblem(const fake::JournalEntry& entry, const Credentials& credentials);

// The requests of the server's journal with the given method, in the order received.
std::vector<fake::JournalEntry> requestsWithMethod(const fake::FakeS3Server& server,
                                                   const std::string& method);

using fake::closedPort;

#endif  // BUCKET_WIRE_CHECK_H_
