/*
 * Reads the XML replies of S3 with libxml2 and writes the body of a multi-object delete. Each
 * parser loads the text into an owned document, checks the name of the root element, and copies
 * what it needs from direct children into strings, so no result points into the freed tree. A
 * reply that does not parse takes the same path as one with the wrong root: nothing, or a problem
 * text for listings.
 */
#include "remote_storage/s3_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "remote_storage/s3_config.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// Frees the whole tree, so node pointers are valid only while their XmlDoc lives.
struct XmlDocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocDeleter>;

// libxml2 must set up its global state once before threads parse at the same time.
XmlDoc ReadXml(std::string_view xml) {
  static std::once_flag init_once;
  std::call_once(init_once, [] { xmlInitParser(); });
  // The parser takes its length as an int, so larger input is refused before the cast. Malformed
  // text also gives null, and the options keep libxml2 from using the network or printing errors.
  if (xml.empty() || xml.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  return XmlDoc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// libxml2 keeps the namespace apart from the name, so a reply with a default xmlns still matches.
// The type check passes over the white-space text between elements.
bool NameIs(const xmlNode* node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

// The root element when it is called `name`.
const xmlNode* Root(const XmlDoc& doc, std::string_view name) {
  if (!doc) return nullptr;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  return root != nullptr && NameIs(root, name) ? root : nullptr;
}

// libxml2 returns a fresh copy with entities resolved, which has to be released with xmlFree.
std::string Text(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return text;
}

// The text of the first child element called `name`, or nothing when there is none.
std::optional<std::string> ChildText(const xmlNode* parent, std::string_view name) {
  // Only direct children are searched. An empty element gives "", which callers can tell from an
  // absent one.
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (NameIs(child, name)) return Text(child);
  }
  return std::nullopt;
}

template <typename Visit>
void ForEachChild(const xmlNode* parent, std::string_view name, Visit visit) {
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (NameIs(child, name)) visit(child);
  }
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Written as references so that the reader's line-end normalisation keeps them.
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
}

// XML 1.0 has no way to write the other control characters, even as references. The unsigned byte
// keeps UTF-8 bytes from 0x80 up from comparing as negative and being refused.
bool XmlCanCarry(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

std::optional<S3ErrorBody> ParseS3ErrorBody(std::string_view xml) {
  const XmlDoc doc = ReadXml(xml);
  const xmlNode* root = Root(doc, "Error");
  if (root == nullptr) return std::nullopt;
  return S3ErrorBody{ChildText(root, "Code").value_or(""), ChildText(root, "Message").value_or("")};
}

// Returns an empty string on success, otherwise the problem. Entries are appended to the page,
// which may already hold the good ones when a problem is returned.
std::string ParseS3ListPage(std::string_view xml, S3ListPage& page) {
  const XmlDoc doc = ReadXml(xml);
  const xmlNode* root = Root(doc, "ListBucketResult");
  if (root == nullptr) return "the listing reply is not a ListBucketResult";
  std::string problem;
  ForEachChild(root, "Contents", [&](const xmlNode* contents) {
    const std::optional<std::string> key = ChildText(contents, "Key");
    const std::string size = ChildText(contents, "Size").value_or("0");
    S3ObjectSummary summary{key ? UrlDecode(*key) : "", 0, ChildText(contents, "ETag").value_or("")};
    // The number must fill the whole text: "12x" stops at the "x" and is refused, as are an empty
    // or overflowing size. A missing Size element was read as "0" and passes.
    const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), summary.size);
    if (!key || key->empty() || error != std::errc() || end != size.data() + size.size()) {
      if (problem.empty()) problem = "the listing reply holds an entry without a key or with a bad size";
      return;
    }
    page.objects.push_back(std::move(summary));
  });
  if (!problem.empty()) return problem;
  page.truncated = ChildText(root, "IsTruncated").value_or("false") == "true";
  // Cleared on the last page, so a token left from an earlier page cannot survive in a reused page
  // object.
  page.next_continuation_token = page.truncated ? ChildText(root, "NextContinuationToken").value_or("") : "";
  if (page.truncated && page.next_continuation_token.empty()) {
    return "the listing reply is truncated but gives no continuation token";
  }
  return {};
}

// An empty list means the reply names no failed key, while nothing means it was not a DeleteResult
// at all.
std::optional<std::vector<S3DeleteFailure>> ParseS3DeleteFailures(std::string_view xml) {
  const XmlDoc doc = ReadXml(xml);
  const xmlNode* root = Root(doc, "DeleteResult");
  if (root == nullptr) return std::nullopt;
  std::vector<S3DeleteFailure> failures;
  ForEachChild(root, "Error", [&](const xmlNode* error) {
    failures.push_back(S3DeleteFailure{ChildText(error, "Key").value_or(""), ChildText(error, "Code").value_or(""),
                                       ChildText(error, "Message").value_or("")});
  });
  return failures;
}

std::optional<std::string> S3DeleteRequestBody(const std::vector<std::string>& keys) {
  // Quiet mode makes the service report only the keys it failed to delete.
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
  for (const std::string& key : keys) {
    // One key that XML cannot carry, such as one holding byte 0x01, refuses the whole body, so no
    // key is silently left out. A key "a&b" is written as "a&amp;b".
    if (!XmlCanCarry(key)) return std::nullopt;
    body += "<Object><Key>";
    AppendEscaped(body, key);
    body += "</Key></Object>";
  }
  body += "</Delete>";
  return body;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
