// The writer's journal: one line before each batch it starts and one after the index
// acknowledged it. Lines are written with write(2) and survive a SIGKILL of the writer.
//
//   B <seq> A <with contents 0|1> <number>:<version> ...   an add (or re-add) began
//   B <seq> R <number> ...                                  a removal began
//   K <seq>                                                 that batch returned
//   READY                                                   the writer opened the index
//
// Reading a journal gives, per item, the states a reader may find it in: the state of the
// last acknowledged batch, widened by every batch that began after it and was never
// acknowledged (the writer was killed during it).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelvor_stress {

struct Batch {
  uint64_t seq = 0;
  bool removal = false;
  bool with_contents = false;
  std::vector<uint32_t> numbers;
  std::vector<uint64_t> versions;  // one per number for an add; empty for a removal
};

class JournalWriter {
 public:
  explicit JournalWriter(const std::string& path);
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  void Ready();
  void Begin(const Batch& batch);
  void Acknowledge(uint64_t seq);

 private:
  void WriteLine(const std::string& line);
  int fd_;
};

// One state an item may be in: absent, or present at a version (with or without contents).
struct ItemState {
  bool present = false;
  uint64_t version = 0;
  bool with_contents = false;
  bool operator<(const ItemState& other) const;
};

struct ItemHistory {
  std::vector<ItemState> allowed;  // what a reader may find now
  uint64_t acknowledged_adds = 0;  // adds that returned: each holds a position of its own
  uint64_t unacknowledged_adds = 0;
};

struct JournalSummary {
  std::map<uint32_t, ItemHistory> items;
  uint64_t batches = 0;
  uint64_t acknowledged = 0;
  uint64_t ready_lines = 0;
};

JournalSummary ReadJournal(const std::string& path);

}  // namespace zelvor_stress
