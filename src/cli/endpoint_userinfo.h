#ifndef CLI_ENDPOINT_USERINFO_H_
#define CLI_ENDPOINT_USERINFO_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The user information of an endpoint URL ("http://user:password@host:port"). S3 signs requests
// with the keys and has no use for it, so it is never sent, and its password is never shown.

// The endpoint without its user information: what object URLs and the S3 client are built from.
// The user information ends at the last "@" before the first "/", "?" or "#" after "://" (or
// after the start, for a text without a scheme), as a URL parser reads it.
std::string endpointWithoutUserinfo(std::string_view url);

// The endpoint as it may be shown: a password replaced by "***" ("http://user:***@host").
std::string endpointShown(std::string_view url);

// The bytes [first, second) of url that hold a password, for wiping them from the process's
// visible arguments; nullopt when there is none. Taken generously, from the first ":" after "://"
// to the last "@", so that a password which itself holds "/" or "@" is covered whole.
std::optional<std::pair<size_t, size_t>> endpointPasswordBytes(std::string_view url);

// Whether an "@" stands after the end of the authority, so that the text reads differently to a
// URL parser and to a person who typed "/", "?" or "#" into a password: such an endpoint is
// refused rather than guessed at.
bool endpointUserinfoIsAmbiguous(std::string_view url);

#endif  // CLI_ENDPOINT_USERINFO_H_
