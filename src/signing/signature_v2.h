#ifndef SIGNING_SIGNATURE_V2_H_
#define SIGNING_SIGNATURE_V2_H_

#include <ctime>
#include <string>
#include <string_view>

#include "http/headers.h"

struct Request;

// Stamps the request with "X-Amz-Date" (now, UTC) and "Authorization: AWS access:signature",
// replacing earlier values of both; keys from run_parameters. Call it last, right before sending.
void setSignature(Request& request);
// The same at a given time and with given keys: for tests and for callers with their own keys.
void setSignatureAt(Request& request, std::time_t now, std::string_view access_key,
                    std::string_view secret_key);

// The block of x-amz headers of the string to sign: one "name:first value\n" line per header
// whose lower-cased, trimmed name starts with "x-amz", sorted; empty when none.
std::string canonicalAmzHeaders(const HeaderSet& headers);
// Method, Content-MD5, Content-Type, an empty Date line, the x-amz block and the resource.
std::string stringToSignV2(const HeaderSet& headers, std::string_view method,
                           std::string_view resource);
// "yyyymmddThhmmssZ" in UTC.
std::string amzDate(std::time_t t);

#endif  // SIGNING_SIGNATURE_V2_H_
