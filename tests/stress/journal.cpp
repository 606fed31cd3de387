/*
 * Appends each event to the journal as a text line, and rebuilds from those lines the states each
 * item may be in. ReadJournal works in two passes: it first collects the batches and the
 * acknowledged sequence numbers, since an acknowledgement stands after its batch, then replays the
 * batches in file order. The two are matched by sequence number alone, so a number must not be
 * used twice in one journal, not even by different writer runs.
 */
#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace zelvor_stress {

// Appending keeps the lines of earlier writer runs, which the replay needs to know an item's full
// history.
JournalWriter::JournalWriter(const std::string& path) : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {
  if (fd_ < 0) throw std::runtime_error("Cannot open the journal " + path);
}

JournalWriter::~JournalWriter() { close(fd_); }

void JournalWriter::WriteLine(const std::string& line) {
  // The newline goes out in the same write as the text; a short write counts as a failure and
  // throws.
  const std::string text = line + "\n";
  if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("Cannot write the journal");
  }
}

void JournalWriter::Ready() { WriteLine("READY"); }

void JournalWriter::Begin(const Batch& batch) {
  std::ostringstream line;
  line << "B " << batch.seq << (batch.removal ? " R" : " A");
  // Batch 40 adding item 3 at version 12 with contents gives "B 40 A 1 3:12"; batch 41 removing it
  // gives "B 41 R 3".
  if (!batch.removal) line << ' ' << (batch.with_contents ? 1 : 0);
  for (size_t i = 0; i < batch.numbers.size(); ++i) {
    line << ' ' << batch.numbers[i];
    if (!batch.removal) line << ':' << batch.versions[i];
  }
  WriteLine(line.str());
}

void JournalWriter::Acknowledge(uint64_t seq) { WriteLine("K " + std::to_string(seq)); }

// ReadJournal derives equality from this order: two states are the same when neither is less, so
// every field must take part.
bool ItemState::operator<(const ItemState& other) const {
  return std::tie(present, version, with_contents) < std::tie(other.present, other.version, other.with_contents);
}

namespace {

// A line cut short by the kill is dropped whole.
bool ParseBatch(const std::string& line, Batch& batch) {
  std::istringstream in(line);
  std::string tag;
  std::string kind;
  if (!(in >> tag >> batch.seq >> kind) || (kind != "A" && kind != "R")) return false;
  batch.removal = kind == "R";
  if (!batch.removal) {
    int with_contents = 0;
    if (!(in >> with_contents)) return false;
    batch.with_contents = with_contents == 1;
  }
  std::string entry;
  while (in >> entry) {
    const size_t colon = entry.find(':');
    if (batch.removal) {
      batch.numbers.push_back(static_cast<uint32_t>(std::stoul(entry)));
    } else {
      // An add entry with nothing after its colon, such as "3:", rejects the whole batch,
      // including entries already read.
      if (colon == std::string::npos || colon + 1 == entry.size()) return false;
      batch.numbers.push_back(static_cast<uint32_t>(std::stoul(entry.substr(0, colon))));
      batch.versions.push_back(std::stoull(entry.substr(colon + 1)));
    }
  }
  return true;
}

}  // namespace

// A missing file gives an empty summary with zero ready lines, so this can be called before a
// writer has created the journal.
JournalSummary ReadJournal(const std::string& path) {
  std::ifstream in(path);
  std::vector<Batch> batches;
  std::set<uint64_t> acknowledged;
  JournalSummary summary;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "READY") {
      ++summary.ready_lines;
    } else if (line.rfind("K ", 0) == 0) {
      acknowledged.insert(std::stoull(line.substr(2)));
    } else if (line.rfind("B ", 0) == 0) {
      Batch batch;
      if (ParseBatch(line, batch)) batches.push_back(std::move(batch));
    }
  }
  summary.batches = batches.size();
  summary.acknowledged = acknowledged.size();
  for (const Batch& batch : batches) {
    const bool acked = acknowledged.count(batch.seq) != 0;
    for (size_t i = 0; i < batch.numbers.size(); ++i) {
      ItemHistory& item = summary.items[batch.numbers[i]];
      if (item.allowed.empty()) item.allowed.push_back(ItemState{});  // never added: absent
      // For a removal this stays the default absent state, so repeated removals compare equal.
      ItemState next;
      if (!batch.removal) {
        next = ItemState{true, batch.versions[i], batch.with_contents};
        ++(acked ? item.acknowledged_adds : item.unacknowledged_adds);
      }
      // Version 1 acknowledged leaves {1}; version 2 begun but not acknowledged widens that to {1,
      // 2}; an acknowledged removal then leaves only absent.
      if (acked) item.allowed.clear();
      if (std::find_if(item.allowed.begin(), item.allowed.end(), [&](const ItemState& s) {
            return !(s < next) && !(next < s);
          }) == item.allowed.end()) {
        item.allowed.push_back(next);
      }
    }
  }
  return summary;
}

}  // namespace zelvor_stress
