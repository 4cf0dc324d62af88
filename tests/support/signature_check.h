#ifndef SUPPORT_SIGNATURE_CHECK_H_
#define SUPPORT_SIGNATURE_CHECK_H_

#include <map>
#include <string>

#include "support/fake_s3_server.h"

// The store's side of request authentication: a request's AWS Signature Version 2 or 4 checked
// from what arrived on the wire, with a canonicalisation and HMAC of the fake's own (OpenSSL
// directly), never the signing code under test.

namespace fake {

struct SignatureVerdict {
  bool ok = false;
  std::string code;  // S3's error code when not ok: "SignatureDoesNotMatch", "InvalidAccessKeyId",
                     // "AccessDenied" (no Authorization at all), "XAmzContentSHA256Mismatch"
  std::string detail;  // what differed, with the string the store signed
};

// Checks entry's Authorization against keys (access key -> secret key). A V4 payload digest is
// checked against the body when the whole body is in the entry.
SignatureVerdict checkSignature(const JournalEntry& entry,
                                const std::map<std::string, std::string>& keys);

}  // namespace fake

#endif  // SUPPORT_SIGNATURE_CHECK_H_
