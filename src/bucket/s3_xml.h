#ifndef BUCKET_S3_XML_H_
#define BUCKET_S3_XML_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The XML documents of bucket preparation: the version listing, the Delete request and its
// result, and the error answer.

// One object version or delete marker, with its Key and VersionId exactly as the store listed
// them; a listing without VersionId leaves it absent, which is not the same as "null".
struct ObjectIdentifier {
  std::string key;
  std::optional<std::string> version_id;

  bool operator==(const ObjectIdentifier&) const = default;
};

// One page of ListObjectVersions.
struct ListVersionsPage {
  std::vector<ObjectIdentifier> versions;        // in listed order
  std::vector<ObjectIdentifier> delete_markers;  // in listed order
  bool is_truncated = false;                     // false when the element is absent
  std::optional<std::string> next_key_marker;
  std::optional<std::string> next_version_id_marker;

  bool operator==(const ListVersionsPage&) const = default;
};

// One entry of a DeleteObjects reply that the store did not delete.
struct DeleteError {
  ObjectIdentifier object;  // Key and VersionId as the reply gives them
  std::string code;
  std::string message;

  bool operator==(const DeleteError&) const = default;
};

// Code and Message of an S3 error document.
struct S3ErrorDocument {
  std::string code;
  std::string message;
};

// Reads a ListVersionsResult document, entities decoded, unknown elements ignored. Returns false
// with the decoder's text in *error when the body is no such document.
bool parseListVersionsResult(std::string_view xml, ListVersionsPage* page, std::string* error);

// The body of DeleteObjects: one Object (Key, and VersionId when present) per identifier, then
// Quiet; text XML-escaped so that any key survives the store's parser.
std::string buildDeleteDocument(const std::vector<ObjectIdentifier>& objects, bool quiet);

// Reads the <Error> entries of a DeleteResult document, in reply order; <Deleted> entries are
// skipped. Returns false with the decoder's text in *error when the body is no such document.
bool parseDeleteResult(std::string_view xml, std::vector<DeleteError>* errors, std::string* error);

// Reads the Code and Message of an error answer's body. A body without any element (empty,
// blank, plain text) gives true with both empty; malformed XML gives false with the decoder's
// text in *error.
bool parseErrorDocument(std::string_view body, S3ErrorDocument* document, std::string* error);

#endif  // BUCKET_S3_XML_H_
