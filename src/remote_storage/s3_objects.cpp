/*
 * Turns the replies of the shared client into values, empty results or exceptions. Each reply is
 * first tested for a missing key, which reads and deletions accept, and only then for general
 * failure. Downloaded bodies pass a length check before any caller sees them. Single-object calls
 * throw at once, whereas the bulk calls go through all their names first and then report the first
 * error. No state is kept between calls apart from the client.
 */
#include "remote_storage/s3_objects.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// A missing key, told apart from a missing bucket (also 404), which is a failure.
bool IsMissing(const S3Reply& reply) { return reply.status == 404 && reply.error_code != "NoSuchBucket"; }

// A view, not a copy: the caller's buffer must outlive the request. With length 0 the pointer is
// ignored and may be null.
std::string_view Bytes(const uint8_t* data, size_t length) {
  return length == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), length);
}

// The body of a successful get, checked against the size the reply announced.
std::vector<uint8_t> CheckedBody(const std::string& name, const S3Reply& reply) {
  // Without an announced size a cut-off body could not be told from a whole one, so that is an
  // error as well. An announced 100 bytes with 60 received throws instead of returning the 60.
  if (!reply.content_length) throw std::runtime_error("Failed to determine object size for key: " + name);
  if (reply.body.size() != *reply.content_length) {
    throw std::runtime_error("Partial read for key: " + name + " (expected " + std::to_string(*reply.content_length) +
                             " bytes, got " + std::to_string(reply.body.size()) + ")");
  }
  return std::vector<uint8_t>(reply.body.begin(), reply.body.end());
}

}  // namespace

std::vector<uint8_t> S3Objects::Get(const std::string& name) const { return GetWithETag(name).bytes; }

// Bytes and ETag come from the same reply, so a later PutConditional with this ETag replaces
// exactly the content that was read.
VersionedObject S3Objects::GetWithETag(const std::string& name) const {
  const S3Reply reply = client_->GetObject(name);
  // Tested before ok(), otherwise a key that is merely absent would throw.
  if (IsMissing(reply)) return {};
  if (!reply.ok()) throw std::runtime_error("Failed to get object " + name + ": " + reply.error);
  return VersionedObject{CheckedBody(name, reply), reply.etag};
}

void S3Objects::Put(const std::string& name, const uint8_t* data, size_t length) const {
  const S3Reply reply = client_->PutObject(name, Bytes(data, length));
  if (!reply.ok()) throw std::runtime_error("Failed to put object " + name + ": " + reply.error);
}

std::optional<std::string> S3Objects::PutConditional(const std::string& name, const uint8_t* data, size_t length,
                                                     const std::string& etag) const {
  S3PutConditions conditions;
  // An empty ETag is what GetWithETag returns for a missing object, so its result can be passed
  // straight on: absent then means create only if still absent.
  if (etag.empty()) {
    conditions.if_none_match = "*";
  } else {
    conditions.if_match = etag;
  }
  const S3Reply reply = client_->PutObject(name, Bytes(data, length), conditions);
  // Refused: someone else wrote first, or (for If-Match) deleted the object meanwhile.
  if (reply.status == 409 || reply.status == 412 || (!etag.empty() && IsMissing(reply))) return std::nullopt;
  if (!reply.ok()) throw std::runtime_error("Failed to put object conditionally " + name + ": " + reply.error);
  return reply.etag;
}

// Deleting a name that is already gone succeeds, so a deletion can be repeated. A missing bucket
// still throws.
void S3Objects::Delete(const std::string& name) const {
  const S3Reply reply = client_->DeleteObject(name);
  if (!reply.ok() && !IsMissing(reply)) {
    throw std::runtime_error("Failed to delete object " + name + ": " + reply.error);
  }
}

std::string S3Objects::CurrentETag(const std::string& name) const {
  const S3Reply reply = client_->HeadObject(name);
  if (IsMissing(reply)) return {};
  if (!reply.ok()) throw std::runtime_error("Failed to head object " + name + ": " + reply.error);
  return reply.etag;
}

bool S3Objects::Exists(const std::string& name) const {
  const S3Reply reply = client_->HeadObject(name);
  if (IsMissing(reply)) return false;
  // A failure is not an answer: taken for "absent", it would let an existing index be
  // created over.
  if (!reply.ok()) throw std::runtime_error("Failed to head object " + name + ": " + reply.error);
  return true;
}

// The first request carries an empty token and each further one the token of the page before. A
// failure on a later page throws, so a caller never gets a partial list.
std::vector<std::string> S3Objects::List(const std::string& prefix) const {
  std::vector<std::string> names;
  std::string token;
  do {
    const S3ListPage page = client_->ListObjectsPage(prefix, token);
    if (!page.reply.ok()) throw std::runtime_error("Failed to list objects with prefix " + prefix + ": " + page.reply.error);
    for (const S3ObjectSummary& object : page.objects) names.push_back(object.key);
    // A page that is not truncated resets the token, which ends the loop.
    token = page.truncated ? page.next_continuation_token : std::string();
  } while (!token.empty());
  return names;
}

// Sends the names in slices of kMaxDeleteKeys; at 1,000, 2,500 names make requests of 1,000, 1,000
// and 500. Failures are returned, not thrown, so the caller decides what they mean.
BulkDeleteResult S3Objects::DeleteAll(const std::vector<std::string>& names) const {
  BulkDeleteResult result;
  const auto note = [&](size_t count, const std::string& message) {
    result.remaining += count;
    if (result.first_error.empty()) result.first_error = message;
  };
  for (size_t start = 0; start < names.size(); start += S3Client::kMaxDeleteKeys) {
    const std::vector<std::string> batch(names.begin() + static_cast<std::ptrdiff_t>(start),
                                         names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), start + S3Client::kMaxDeleteKeys)));
    const S3DeleteOutcome outcome = client_->DeleteObjects(batch);
    if (!outcome.reply.ok()) {
      // A request that failed as a whole says nothing about single names, so its entire batch
      // counts as possibly remaining.
      note(batch.size(), outcome.reply.error);
      continue;
    }
    for (const S3DeleteFailure& failure : outcome.failures) {
      if (failure.code == "NoSuchKey") continue;  // already gone: what was asked for
      note(1, failure.key + ": " + failure.code + " " + failure.message);
    }
  }
  return result;
}

// Each body sits at the position of its name, which lets callers rely on the order of names. A
// vanished object keeps its slot as an empty vector, so later ones do not shift.
std::vector<std::vector<uint8_t>> S3Objects::GetAll(const std::vector<std::string>& names,
                                                    const std::string& failure_prefix) const {
  std::vector<std::vector<uint8_t>> bodies(names.size());
  if (names.empty()) return bodies;
  const std::vector<S3Reply> replies = client_->GetObjects(names);
  std::string first_error;
  for (size_t i = 0; i < names.size(); ++i) {
    const S3Reply& reply = replies.at(i);
    if (IsMissing(reply)) continue;  // deleted after it was listed
    // Caught per object so that the loop checks every reply. The error kept is the first by
    // position in names, not the first to happen.
    try {
      if (!reply.ok()) throw std::runtime_error(reply.error);
      bodies[i] = CheckedBody(names[i], reply);
    } catch (const std::runtime_error& e) {
      if (first_error.empty()) first_error = e.what();
    }
  }
  // One failed object discards all the bodies: a caller gets the full set or an exception.
  if (!first_error.empty()) throw std::runtime_error(failure_prefix + first_error);
  return bodies;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
