// The reader of a ListObjectVersions page, and the Delete document built from what it read: every
// listed key and version must reach the store as listed, or the bucket is not emptied.
#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "bucket/s3_xml.h"
#include "fuzz_check.h"

namespace {

std::string textOf(const pugi::xml_node& node) {
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// The identifiers of a Delete document, read as a store reads it.
bool readDeleteDocument(const std::string& xml, std::vector<ObjectIdentifier>* objects) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata)) {
    return false;
  }
  for (const pugi::xml_node& object : doc.child("Delete").children("Object")) {
    ObjectIdentifier id;
    id.key = textOf(object.child("Key"));
    if (const pugi::xml_node version = object.child("VersionId")) id.version_id = textOf(version);
    objects->push_back(std::move(id));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  ListVersionsPage page;
  std::string error;
  if (!parseListVersionsResult(xml, &page, &error)) {
    fuzzCheck(!error.empty(), "a refused listing has a reason");
    return 0;
  }
  std::vector<ObjectIdentifier> batch = page.versions;
  batch.insert(batch.end(), page.delete_markers.begin(), page.delete_markers.end());
  std::vector<ObjectIdentifier> read;
  fuzzCheck(readDeleteDocument(buildDeleteDocument(batch, true), &read),
            "the Delete document is well-formed");
  fuzzCheck(read == batch, "the Delete document names every listed key and version as listed");
  return 0;
}
