/*
 * Keeps buckets and object versions in memory and answers S3-style requests on them with XML or
 * stored bodies. A request enters through handle, which takes the mutex, checks the path prefix
 * and Content-MD5, splits the path and passes on to the bucket or object code. Those private steps
 * run with the lock held and must not call the public methods, which lock the same non-recursive
 * mutex. Each key has a list of versions, oldest first, so the last one is current; a key whose
 * list becomes empty is removed. Writes and delete markers all go through addLocked, and equal
 * bodies are shared through intern.
 */
#include "support/bucket_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <pugixml.hpp>

#include "support/text.h"

namespace fake {

namespace {

// Serves both as the page size when max-keys is absent and as the upper limit for a larger value.
constexpr size_t kMaxListKeys = 1000;
constexpr size_t kMaxDeleteObjects = 1000;
constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";
// Finished markup, so it is appended directly; passing it to element would escape its angle
// brackets.
constexpr const char* kOwner = "<Owner><ID>fake</ID><DisplayName>fake</DisplayName></Owner>";

void addRequestIds(Reply& reply) {
  auto [request_id, host_id] = newRequestIds();
  reply.headers.emplace_back("x-amz-request-id", request_id);
  reply.headers.emplace_back("x-amz-id-2", host_id);
}

ModelAnswer answer(int status) {
  ModelAnswer result;
  result.reply.status = status;
  addRequestIds(result.reply);
  return result;
}

ModelAnswer xmlAnswer(std::string body, bool chunked) {
  ModelAnswer result = answer(200);
  result.reply.headers.emplace_back("Content-Type", "application/xml");
  result.reply.body = std::move(body);
  result.reply.chunked = chunked;
  return result;
}

ModelAnswer error(int status, std::string_view code, std::string_view message) {
  return ModelAnswer{Reply::s3Error(status, code, message), nullptr};
}

ModelAnswer noSuchBucket() {
  return error(404, "NoSuchBucket", "The specified bucket does not exist");
}

ModelAnswer malformedXml() {
  return error(400, "MalformedXML",
               "The XML you provided was not well-formed or did not validate against our "
               "published schema");
}

// Only the text is escaped; the name is written as given. Callers pass raw text, since text that
// is already escaped would be escaped twice.
std::string element(std::string_view name, std::string_view text) {
  std::string out = "<";
  out.append(name).append(">").append(xmlEscape(text)).append("</").append(name).append(">");
  return out;
}

// Element names without a namespace prefix, so both <Delete> and <s3:Delete> are understood.
std::string_view localName(const pugi::xml_node& node) {
  // The result is a view into the name held by the XML document, so it must not outlive that
  // document. For s3:Delete the colon is at 2 and Delete is returned.
  std::string_view name = node.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns the first match, or a null node if there is none. pugixml gives an empty string for the
// text of a null node, so callers can read an optional element without testing for it.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node item : node.children()) {
    if (localName(item) == name) return item;
  }
  return {};
}

// The caller owns the document because the returned node is only a handle into it and is valid
// only while the document lives. Text that does not parse and a root with another name both give
// nullopt.
std::optional<pugi::xml_node> parseRoot(pugi::xml_document& document, const std::string& body,
                                        std::string_view root_name) {
  if (!document.load_buffer(body.data(), body.size())) return std::nullopt;
  pugi::xml_node root = document.document_element();
  if (!root || localName(root) != root_name) return std::nullopt;
  return root;
}

bool parseMaxKeys(const std::string& text, size_t& value) {
  // strtoull would accept a sign and wrap a negative number to a huge one, so signs are refused
  // first. At most 12 characters are allowed, which always fits in unsigned long long.
  if (text.empty() || text.size() > 12 || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  // Parsing must reach the end of the text: 12abc stops at the a and is refused. On failure value
  // keeps what the caller put in it.
  if (errno != 0 || *end != '\0') return false;
  // A number above the limit is lowered, not refused, so 5000 becomes 1000, while 0 stays 0.
  value = static_cast<size_t>(std::min<unsigned long long>(parsed, kMaxListKeys));
  return true;
}

}  // namespace

ModelAnswer BucketModel::handle(const JournalEntry& request, std::string body) {
  // Held until the answer is complete, so each request sees and changes the store as one step.
  std::lock_guard<std::mutex> lock(mutex_);
  std::string path = request.path();
  if (!path_prefix_.empty()) {
    // The prefix has to end at a path boundary. With /base, the paths /base and /base/b are
    // accepted, but /basement is not.
    bool under_prefix = path.compare(0, path_prefix_.size(), path_prefix_) == 0 &&
                        (path.size() == path_prefix_.size() || path[path_prefix_.size()] == '/');
    if (!under_prefix) {
      return error(404, "NoSuchBucket",
                   "The path is not under the endpoint's path " + path_prefix_);
    }
    path.erase(0, path_prefix_.size());
  }
  // A wrong Content-MD5 is refused as AWS refuses it; a missing one is accepted.
  if (request.hasHeader("Content-MD5") &&
      request.header("Content-MD5") != request.body_md5_base64) {
    return error(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
  }

  // Decoding comes after the prefix is cut off, so the prefix is compared with the path as it was
  // sent. It comes before the split, so an escaped slash within a key becomes a plain slash of
  // that key.
  std::string decoded = percentDecode(path);
  // The path is empty when the request named just the prefix, and this counts as the root like a
  // single slash.
  if (decoded.empty() || decoded == "/") {
    if (request.method != "GET") return error(405, "MethodNotAllowed", "Method not allowed");
    std::string xml = std::string(kXmlDeclaration) + "<ListAllMyBucketsResult xmlns=\"" +
                      kS3Namespace + "\">" + kOwner + "<Buckets>";
    for (const auto& [name, bucket] : buckets_) {
      xml += "<Bucket>" + element("Name", name) + "</Bucket>";
    }
    return xmlAnswer(xml + "</Buckets></ListAllMyBucketsResult>", false);
  }
  // The search starts at 1 to pass the leading slash. For /b/dir/k the slash is at 2, the bucket
  // is b and the key is dir/k. Both /b and /b/ leave the key empty and are bucket requests.
  size_t slash = decoded.find('/', 1);
  std::string bucket_name = decoded.substr(1, slash == std::string::npos ? slash : slash - 1);
  std::string key = slash == std::string::npos ? "" : decoded.substr(slash + 1);
  if (key.empty()) return bucketRequest(request, bucket_name, body);
  auto bucket = buckets_.find(bucket_name);
  // An object request never creates its bucket, unlike putObject and putDeleteMarker, which add a
  // missing one.
  if (bucket == buckets_.end()) return noSuchBucket();
  return objectRequest(request, bucket->second, key, std::move(body));
}

ModelAnswer BucketModel::bucketRequest(const JournalEntry& request, const std::string& name,
                                       const std::string& body) {
  const std::string& method = request.method;
  auto found = buckets_.find(name);
  // Creation is handled before the check for a missing bucket, since it is the one request here
  // that may name a bucket that does not exist.
  if (method == "PUT" && !request.queryParam("versioning")) {
    if (found != buckets_.end() && create_existing_fails_) {
      return error(409, "BucketAlreadyOwnedByYou",
                   "Your previous request to create the named bucket succeeded and you already "
                   "own it.");
    }
    // Leaves an existing bucket as it is, with its objects and versioning state, so repeating the
    // request succeeds without losing data.
    buckets_.try_emplace(name);
    ModelAnswer result = answer(200);
    result.reply.headers.emplace_back("Location", "/" + name);
    return result;
  }
  if (found == buckets_.end()) return noSuchBucket();
  Bucket& bucket = found->second;

  // A PUT that gets this far has the versioning parameter, because one without it was answered
  // above.
  if (method == "PUT") {
    pugi::xml_document document;
    std::optional<pugi::xml_node> root = parseRoot(document, body, "VersioningConfiguration");
    if (!root) return malformedXml();
    std::string status = child(*root, "Status").text().as_string();
    if (status == "Enabled") {
      bucket.versioning = Versioning::kEnabled;
    } else if (status == "Suspended") {
      bucket.versioning = Versioning::kSuspended;
    } else {
      // Other values, including a missing Status, are refused, so a bucket that has once left kOff
      // cannot return to it by a request.
      return malformedXml();
    }
    return answer(200);
  }
  if (method == "GET" && request.queryParam("versioning")) {
    std::string xml =
        std::string(kXmlDeclaration) + "<VersioningConfiguration xmlns=\"" + kS3Namespace + "\">";
    // A bucket that never had versioning set gets a configuration without a Status element.
    if (bucket.versioning == Versioning::kEnabled) xml += element("Status", "Enabled");
    if (bucket.versioning == Versioning::kSuspended) xml += element("Status", "Suspended");
    return xmlAnswer(xml + "</VersioningConfiguration>", false);
  }
  if (method == "GET" && request.queryParam("versions")) {
    return listVersions(request, name, bucket);
  }
  if (method == "POST" && request.queryParam("delete")) return deleteObjects(body, bucket);
  if (method == "HEAD") return answer(200);
  if (method == "DELETE") {
    // Delete markers and old versions are entries in keys too. A bucket whose objects are all
    // hidden by markers is still not empty until each version has been removed by its id.
    if (!bucket.keys.empty()) {
      return error(409, "BucketNotEmpty", "The bucket you tried to delete is not empty");
    }
    // This ends the life of the object behind the bucket reference, so nothing after it may use
    // that reference.
    buckets_.erase(found);
    return answer(204);
  }
  return error(501, "NotImplemented",
               "A header you provided implies functionality that is not implemented");
}

ModelAnswer BucketModel::objectRequest(const JournalEntry& request, Bucket& bucket,
                                       const std::string& key, std::string body) {
  const std::string& method = request.method;
  std::optional<std::string> version_id = request.queryParam("versionId");
  // True for a suspended bucket as well: it may still hold older versions, and a plain delete
  // there has to leave a marker.
  bool versioned = bucket.versioning != Versioning::kOff;

  if (method == "PUT") {
    Version& stored = putLocked(bucket, key, std::move(body));
    ModelAnswer result = answer(200);
    result.reply.headers.emplace_back("ETag", stored.etag);
    // With versioning suspended the write is stored under the id null and the reply carries no
    // version id.
    if (bucket.versioning == Versioning::kEnabled) {
      result.reply.headers.emplace_back("x-amz-version-id", stored.id);
    }
    return result;
  }

  if (method == "GET" || method == "HEAD") {
    auto versions = bucket.keys.find(key);
    const Version* version = nullptr;
    if (versions != bucket.keys.end()) {
      if (!version_id) {
        // The newest version is last, and a key present in the map has at least one, so back is
        // valid.
        version = &versions->second.back();
      } else {
        for (const Version& candidate : versions->second) {
          if (candidate.id == *version_id) version = &candidate;
        }
      }
    }
    // An id that matches nothing gives NoSuchVersion even if the key itself is unknown.
    if (version == nullptr && version_id) {
      return error(404, "NoSuchVersion", "The specified version does not exist.");
    }
    // A key whose newest entry is a delete marker looks absent to a plain read, with a header
    // telling the two cases apart. Given a body v1 under a marker v2, a plain GET is answered 404,
    // v1 by its id gives 200, and v2 by its id gives the 405 below.
    if (version == nullptr || (version->delete_marker && !version_id)) {
      ModelAnswer result = error(404, "NoSuchKey", "The specified key does not exist.");
      if (version != nullptr) result.reply.headers.emplace_back("x-amz-delete-marker", "true");
      return result;
    }
    if (version->delete_marker) {
      ModelAnswer result = error(405, "MethodNotAllowed",
                                 "The specified method is not allowed against this "
                                 "resource.");
      result.reply.headers.emplace_back("x-amz-delete-marker", "true");
      return result;
    }
    ModelAnswer result = answer(200);
    result.reply.headers.emplace_back("ETag", version->etag);
    result.reply.headers.emplace_back("Last-Modified", httpDate(version->modified));
    result.reply.headers.emplace_back("Content-Type", "binary/octet-stream");
    if (versioned) result.reply.headers.emplace_back("x-amz-version-id", version->id);
    // Hands out a shared pointer instead of a copy, so the body remains valid for the reply after
    // the lock is released, even if the version is deleted meanwhile.
    result.shared_body = version->data;
    return result;
  }

  if (method == "DELETE") {
    // Deleting answers 204 even when the key or version does not exist.
    ModelAnswer result = answer(204);
    if (version_id) {
      // Naming a version removes it for good and adds no marker. If it was the newest, the one
      // before it becomes current, so removing a marker brings the object back.
      bool was_marker = removeVersion(bucket, key, *version_id);
      result.reply.headers.emplace_back("x-amz-version-id", *version_id);
      if (was_marker) result.reply.headers.emplace_back("x-amz-delete-marker", "true");
    } else if (!versioned) {
      // While versioning is off a key has just its null version, so dropping the whole key loses
      // no other data.
      bucket.keys.erase(key);
    } else {
      const Version& marker = putMarkerLocked(bucket, key);
      result.reply.headers.emplace_back("x-amz-delete-marker", "true");
      result.reply.headers.emplace_back("x-amz-version-id", marker.id);
    }
    return result;
  }
  return error(405, "MethodNotAllowed",
               "The specified method is not allowed against this "
               "resource.");
}

// Builds one page of versions in key order, newest first within a key. The entries are collected
// before the header of the document is written, because IsTruncated and the next markers come
// ahead of them and are only known after the walk.
ModelAnswer BucketModel::listVersions(const JournalEntry& request, const std::string& name,
                                      const Bucket& bucket) {
  size_t max_keys = kMaxListKeys;
  if (std::optional<std::string> text = request.queryParam("max-keys")) {
    if (!parseMaxKeys(*text, max_keys)) {
      return error(400, "InvalidArgument",
                   "Provided max-keys not an integer or within integer "
                   "range");
    }
  }
  std::string prefix = request.queryParam("prefix").value_or("");
  std::string key_marker = request.queryParam("key-marker").value_or("");
  std::string version_marker = request.queryParam("version-id-marker").value_or("");
  bool url_encoded = request.queryParam("encoding-type").value_or("") == "url";
  auto encode = [url_encoded](const std::string& text) {
    return url_encoded ? percentEncode(text, true) : text;
  };

  // Where the page starts: after key_marker's versions, or within them after version_marker.
  auto key = key_marker.empty() ? bucket.keys.begin() : bucket.keys.upper_bound(key_marker);
  // Number of versions, counted from the newest, that earlier pages have already listed for the
  // first key.
  size_t skip = 0;
  if (!key_marker.empty() && !version_marker.empty()) {
    auto marked = bucket.keys.find(key_marker);
    if (marked != bucket.keys.end()) {
      const std::vector<Version>& list = marked->second;
      for (size_t newest = 0; newest < list.size(); ++newest) {
        // The list is oldest first, so this index counts back from its end. With v1, v2, v3 and
        // the marker v2, newest is 1 and the index is 1; skip becomes 2 and the page begins with
        // v1. An id that is not found leaves the start at the next key.
        if (list[list.size() - 1 - newest].id == version_marker) {
          key = marked;
          skip = newest + 1;
        }
      }
    }
  }

  std::string entries;
  size_t count = 0;
  bool truncated = false;
  std::string next_key;
  std::string next_version;
  // skip applies only to the first key visited, so it is cleared on every step, including the step
  // after a key outside the prefix.
  for (; key != bucket.keys.end() && !truncated; ++key, skip = 0) {
    if (key->first.compare(0, prefix.size(), prefix) != 0) continue;
    const std::vector<Version>& list = key->second;
    for (size_t newest = skip; newest < list.size(); ++newest) {
      // The page counts as truncated only when a further matching version turns up. With a limit
      // of 2, two versions give a complete page and three give a truncated one. A limit of 0 lists
      // nothing and reports no truncation, as there would be no last entry to continue from.
      if (count == max_keys) {
        truncated = max_keys > 0;
        break;
      }
      const Version& version = list[list.size() - 1 - newest];
      // Counted from the real newest version, not from the start of the page, so the first entry
      // of a page that resumes within a key is not marked as latest.
      bool latest = newest == 0;
      entries += version.delete_marker ? "<DeleteMarker>" : "<Version>";
      entries += element("Key", encode(key->first)) + element("VersionId", version.id) +
                 element("IsLatest", latest ? "true" : "false") +
                 element("LastModified", isoDate(version.modified));
      if (version.delete_marker) {
        entries += std::string(kOwner) + "</DeleteMarker>";
      } else {
        entries += element("ETag", version.etag) +
                   element("Size", std::to_string(version.data->size())) +
                   element("StorageClass", "STANDARD") + kOwner + "</Version>";
      }
      ++count;
      // The markers name the last entry listed, and the next page starts just after it, so no
      // version is repeated or left out between pages of an unchanged bucket.
      next_key = key->first;
      next_version = version.id;
    }
  }

  std::string xml = std::string(kXmlDeclaration) + "<ListVersionsResult xmlns=\"" + kS3Namespace +
                    "\">" + element("Name", name) + element("Prefix", encode(prefix)) +
                    element("KeyMarker", encode(key_marker)) +
                    element("VersionIdMarker", version_marker) +
                    element("MaxKeys", std::to_string(max_keys));
  if (url_encoded) xml += element("EncodingType", "url");
  xml += element("IsTruncated", truncated ? "true" : "false");
  if (truncated) {
    xml +=
        element("NextKeyMarker", encode(next_key)) + element("NextVersionIdMarker", next_version);
  }
  // The real store sends listing pages chunked; clients must cope with that.
  return xmlAnswer(xml + entries + "</ListVersionsResult>", true);
}

// Reads and checks the whole list before deleting anything, so a malformed request leaves the
// bucket unchanged. The entries are then handled in order, each seeing the effect of those before
// it.
ModelAnswer BucketModel::deleteObjects(const std::string& body, Bucket& bucket) {
  pugi::xml_document document;
  std::optional<pugi::xml_node> root = parseRoot(document, body, "Delete");
  if (!root) return malformedXml();
  bool quiet = equalsIgnoreCase(child(*root, "Quiet").text().as_string(), "true");
  std::vector<pugi::xml_node> objects;
  for (pugi::xml_node item : root->children()) {
    if (localName(item) != "Object") continue;
    if (!child(item, "Key")) return malformedXml();
    objects.push_back(item);
  }
  // An empty list is refused just like one above the limit.
  if (objects.empty() || objects.size() > kMaxDeleteObjects) return malformedXml();

  std::string results;
  for (const pugi::xml_node& object : objects) {
    std::string key = child(object, "Key").text().as_string();
    pugi::xml_node version_node = child(object, "VersionId");
    std::string deleted = element("Key", key);
    // Tests for the presence of the element. With it exactly one version goes; without it the
    // entry acts like a plain DELETE of the key.
    if (version_node) {
      std::string version_id = version_node.text().as_string();
      deleted += element("VersionId", version_id);
      // An unknown version or key also returns false here and is still reported as deleted, only
      // without the marker elements.
      if (removeVersion(bucket, key, version_id)) {
        deleted += element("DeleteMarker", "true") + element("DeleteMarkerVersionId", version_id);
      }
    } else if (bucket.versioning == Versioning::kOff) {
      bucket.keys.erase(key);
    } else {
      const Version& marker = putMarkerLocked(bucket, key);
      deleted += element("DeleteMarker", "true") + element("DeleteMarkerVersionId", marker.id);
    }
    results += "<Deleted>" + deleted + "</Deleted>";
  }
  // Quiet mode reports only the failures, and this store has none to report.
  return xmlAnswer(std::string(kXmlDeclaration) + "<DeleteResult xmlns=\"" + kS3Namespace + "\">" +
                       (quiet ? "" : results) + "</DeleteResult>",
                   false);
}

// Needs mutex_ held by the caller. The returned reference points into the key's list and is valid
// only until that list or the key changes.
BucketModel::Version& BucketModel::putLocked(Bucket& bucket, const std::string& key,
                                             std::string data) {
  Version version;
  // The hash has to be taken before data is moved away. The quotes are part of the stored ETag, so
  // it goes into headers and listings unchanged.
  version.etag = "\"" + md5Hex(data) + "\"";
  version.data = intern(std::move(data), version.etag);
  return addLocked(bucket, key, std::move(version));
}

// Leaves data null, which is why readers check for a marker or for null data before using the
// body.
BucketModel::Version& BucketModel::putMarkerLocked(Bucket& bucket, const std::string& key) {
  Version marker;
  marker.delete_marker = true;
  return addLocked(bucket, key, std::move(marker));
}

// The single place where a version gets its time and id and joins a list. It is appended last and
// so becomes current. The key is created if missing, so a marker can be added for a key that never
// had an object.
BucketModel::Version& BucketModel::addLocked(Bucket& bucket, const std::string& key,
                                             Version version) {
  version.modified = std::chrono::system_clock::now();
  std::vector<Version>& list = bucket.keys[key];
  if (bucket.versioning == Versioning::kEnabled) {
    version.id = newVersionId();
  } else {
    // Without versioning (or with it suspended) a write replaces the key's one "null" version.
    version.id = "null";
    // Versions with their own ids are kept. A suspended bucket holding null, v1, v2 ends up as v1,
    // v2, null after a write.
    std::erase_if(list, [](const Version& old) { return old.id == "null"; });
  }
  list.push_back(std::move(version));
  return list.back();
}

// Returns true only if a delete marker was removed. False covers both a removed object version and
// nothing found, so the result does not tell whether anything changed.
bool BucketModel::removeVersion(Bucket& bucket, const std::string& key, const std::string& id) {
  auto versions = bucket.keys.find(key);
  if (versions == bucket.keys.end()) return false;
  std::vector<Version>& list = versions->second;
  auto found = std::find_if(list.begin(), list.end(),
                            [&id](const Version& version) { return version.id == id; });
  if (found == list.end()) return false;
  bool was_marker = found->delete_marker;
  list.erase(found);
  // Removing the emptied key keeps the rule that a listed key has a version, which reading the
  // newest one and the check for an empty bucket both depend on.
  if (list.empty()) bucket.keys.erase(versions);
  return was_marker;
}

// The counter is shared by all buckets, so an id is not used twice in the store. A value of 42
// gives v000000000000042. The 32 bytes hold the letter, up to 20 digits and the terminator.
std::string BucketModel::newVersionId() {
  char id[32];
  std::snprintf(id, sizeof id, "v%015llu", static_cast<unsigned long long>(next_version_++));
  return id;
}

// Lets versions with equal content share one string. bodies_ holds weak pointers, so a body is
// freed once the last version or reply using it is gone.
std::shared_ptr<const std::string> BucketModel::intern(std::string data, const std::string& etag) {
  std::string name = etag + ":" + std::to_string(data.size());
  auto& slot = bodies_[name];
  if (std::shared_ptr<const std::string> existing = slot.lock()) {
    // Equal hash and size do not prove equal content, so the bytes are compared. If they differ,
    // the new body takes over the slot and the earlier one lives on with its holders.
    if (*existing == data) return existing;
  }
  auto stored = std::make_shared<const std::string>(std::move(data));
  slot = stored;
  if (bodies_.size() > 4096) {
    // Clears names whose bodies are gone, so the map does not grow with every write. The entry
    // just added survives because stored still holds its body, and slot is not used after this.
    std::erase_if(bodies_, [](const auto& entry) { return entry.second.expired(); });
  }
  return stored;
}

// A bucket that already exists keeps its contents, and passing false does not switch its
// versioning off.
void BucketModel::createBucket(const std::string& bucket, bool versioning) {
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket& created = buckets_[bucket];
  if (versioning) created.versioning = Versioning::kEnabled;
}

bool BucketModel::hasBucket(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_.count(bucket) > 0;
}

// Removes the bucket with everything in it, without the emptiness check that a DELETE request
// makes. An unknown name has no effect.
void BucketModel::deleteBucket(const std::string& bucket) {
  std::lock_guard<std::mutex> lock(mutex_);
  buckets_.erase(bucket);
}

void BucketModel::putObject(const std::string& bucket, const std::string& key, std::string data) {
  std::lock_guard<std::mutex> lock(mutex_);
  putLocked(buckets_[bucket], key, std::move(data));
}

void BucketModel::putDeleteMarker(const std::string& bucket, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  putMarkerLocked(buckets_[bucket], key);
}

// Returns copies that stay valid after the lock is released, newest first within each key. An
// unknown bucket and an empty one both give an empty list.
std::vector<ObjectVersion> BucketModel::versions(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ObjectVersion> out;
  auto found = buckets_.find(bucket);
  if (found == buckets_.end()) return out;
  for (const auto& [key, list] : found->second.keys) {
    for (auto version = list.rbegin(); version != list.rend(); ++version) {
      out.push_back({key, version->id, version->delete_marker,
                     version->data ? *version->data : std::string()});
    }
  }
  return out;
}

// Applies only to creation by a PUT request; createBucket accepts an existing name either way.
void BucketModel::setCreateExistingFails(bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  create_existing_fails_ = fails;
}

// Trailing slashes are dropped because handle expects the slash after the prefix to belong to the
// rest of the path. So /base/ is stored as /base, and a lone slash becomes empty, which turns the
// prefix check off.
void BucketModel::setPathPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  path_prefix_ = std::move(prefix);
}

}  // namespace fake
