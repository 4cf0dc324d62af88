/*
 * Turns S3's XML replies into plain structs and writes the body of a bulk delete request. The
 * parsers share one path: pugixml builds a tree, the root element's local name tells what the
 * document is, and childNamed and elementText copy the wanted text into strings that outlive the
 * tree. The delete document is built the other way, as text appended piece by piece with keys and
 * version ids escaped. Neither is trimmed when read, since a changed key would name another
 * object.
 */
#include "bucket/s3_xml.h"

#include <cstdio>
#include <pugixml.hpp>

#include "http/ascii.h"

namespace {

// parse_ws_pcdata keeps text made only of blanks, which a key may be.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

// The element name without a namespace prefix.
std::string_view localName(const pugi::xml_node& node) {
  // Dropping the prefix lets s3:Key and Key match alike. The result points into the tree and is
  // valid only while the document lives.
  const std::string_view name = node.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// All character data directly inside the element: plain text and CDATA sections together.
std::string elementText(const pugi::xml_node& node) {
  std::string text;
  // Text inside nested elements is left out. Character data may come in several pieces: ab
  // followed by a CDATA section holding cd gives abcd.
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// Returns the first match in document order, or a null node that tests false. A null parent has no
// children, so it gives a null node as well.
pugi::xml_node childNamed(const pugi::xml_node& node, std::string_view name) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element && localName(child) == name) return child;
  }
  return {};
}

// *doc must stay alive while nodes from it are in use. load_buffer parses its own copy, so xml may
// be released afterwards.
bool load(std::string_view xml, pugi::xml_document* doc, std::string* error) {
  const pugi::xml_parse_result result = doc->load_buffer(xml.data(), xml.size(), kParseOptions);
  if (!result) {
    if (error != nullptr) *error = result.description();
    return false;
  }
  return true;
}

ObjectIdentifier readIdentifier(const pugi::xml_node& entry) {
  ObjectIdentifier id;
  // A missing Key leaves the key empty instead of failing. An empty VersionId element still sets
  // version_id, to an empty string.
  if (const pugi::xml_node key = childNamed(entry, "Key")) id.key = elementText(key);
  if (const pugi::xml_node version = childNamed(entry, "VersionId")) {
    id.version_id = elementText(version);
  }
  return id;
}

// The parse options keep surrounding blanks, so they are trimmed here: a line break followed by
// True counts as true, while 1 does not.
bool isTrue(std::string_view text) { return equalsIgnoringAsciiCase(trimAsciiSpace(text), "true"); }

// Bytes from 0x80 up, the parts of UTF-8 sequences, are copied unchanged; the unsigned cast below
// keeps them from passing for control bytes where char is signed.
void appendEscaped(std::string_view text, std::string* out) {
  for (char c : text) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&quot;";
        break;
      case '\'':
        *out += "&apos;";
        break;
      default:
        // Control bytes as character references: a literal CR would be turned into LF by the
        // store's parser, and the key would no longer match.
        if (static_cast<unsigned char>(c) < 0x20) {
          // The longest reference, for byte 31, takes five characters and a terminator.
          char ref[8];
          std::snprintf(ref, sizeof(ref), "&#%d;", c);
          *out += ref;
        } else {
          *out += c;
        }
    }
  }
}

}  // namespace

bool parseListVersionsResult(std::string_view xml, ListVersionsPage* page, std::string* error) {
  pugi::xml_document doc;
  if (!load(xml, &doc, error)) return false;
  const pugi::xml_node root = doc.document_element();
  // *page is replaced only once the root is accepted, so both failure exits leave the caller's old
  // page untouched.
  if (localName(root) != "ListVersionsResult") {
    if (error != nullptr) {
      *error = "unexpected root element <" + std::string(root.name()) + ">";
    }
    return false;
  }
  *page = ListVersionsPage{};
  for (const pugi::xml_node& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = localName(child);
    if (name == "Version") {
      page->versions.push_back(readIdentifier(child));
    } else if (name == "DeleteMarker") {
      page->delete_markers.push_back(readIdentifier(child));
    } else if (name == "IsTruncated") {
      page->is_truncated = isTrue(elementText(child));
    } else if (name == "NextKeyMarker") {
      page->next_key_marker = elementText(child);
    } else if (name == "NextVersionIdMarker") {
      page->next_version_id_marker = elementText(child);
    }
  }
  return true;
}

std::string buildDeleteDocument(const std::vector<ObjectIdentifier>& objects, bool quiet) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const ObjectIdentifier& object : objects) {
    out += "<Object><Key>";
    appendEscaped(object.key, &out);
    out += "</Key>";
    // An absent id is left out of the request, while the text null is sent like any other id.
    if (object.version_id) {
      out += "<VersionId>";
      appendEscaped(*object.version_id, &out);
      out += "</VersionId>";
    }
    out += "</Object>";
  }
  out += quiet ? "<Quiet>true</Quiet>" : "<Quiet>false</Quiet>";
  out += "</Delete>";
  return out;
}

bool parseDeleteResult(std::string_view xml, std::vector<DeleteError>* errors, std::string* error) {
  pugi::xml_document doc;
  if (!load(xml, &doc, error)) return false;
  const pugi::xml_node root = doc.document_element();
  if (localName(root) != "DeleteResult") {
    if (error != nullptr) *error = "unexpected root element <" + std::string(root.name()) + ">";
    return false;
  }
  // A reply without Error entries gives true and an empty list: true means that the reply was
  // read, not that everything was deleted.
  errors->clear();
  for (const pugi::xml_node& child : root.children()) {
    if (child.type() != pugi::node_element || localName(child) != "Error") continue;
    DeleteError entry;
    entry.object = readIdentifier(child);
    if (const pugi::xml_node code = childNamed(child, "Code")) entry.code = elementText(code);
    if (const pugi::xml_node message = childNamed(child, "Message")) {
      entry.message = elementText(message);
    }
    errors->push_back(std::move(entry));
  }
  return true;
}

bool parseErrorDocument(std::string_view body, S3ErrorDocument* document, std::string* error) {
  *document = S3ErrorDocument{};
  // load() would reduce the outcome to a bool, but the status is needed to tell a body without
  // elements from malformed XML.
  pugi::xml_document doc;
  const pugi::xml_parse_result result = doc.load_buffer(body.data(), body.size(), kParseOptions);
  // A body without any element (empty, or a proxy's plain "Bad Gateway") holds no code; it is
  // not malformed.
  if (result.status == pugi::status_no_document_element) return true;
  if (!result) {
    if (error != nullptr) *error = result.description();
    return false;
  }
  pugi::xml_node node = doc.document_element();
  // Some stores wrap the document: <ErrorResponse><Error>...</Error></ErrorResponse>.
  if (localName(node) != "Error") node = childNamed(node, "Error");
  // Well-formed XML without an Error element, such as a proxy's XHTML page, counts as a body
  // without a code.
  if (!node) return true;
  if (const pugi::xml_node code = childNamed(node, "Code")) document->code = elementText(code);
  if (const pugi::xml_node message = childNamed(node, "Message")) {
    document->message = elementText(message);
  }
  return true;
}
