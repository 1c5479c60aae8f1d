// What a planting is about to make, kept on disk until the state records it: a planting killed
// part-way (the state is written only at the end of its update) leaves nothing of ours untracked,
// because the next planting takes away what the journal names and the state doesn't hold.
//   auto j = baits::PlantingJournal();
//   inside the state update:  auto mark = j.Begin(state, person); ... Create(entry, person, gen, &j);
//   after the state was saved: j.Committed(mark);
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "config/state.h"

namespace veq::baits {

class Journal {
 public:
  explicit Journal(std::string path) : path_(std::move(path)) {}
  // The top-most folder that is about to be made; a file that is about to be made.
  void intendDir(std::string_view folder) const;
  void intendFile(std::string_view path) const;
  // The file just made at the path, by its file ID: a repair's new file in a place the state
  // already names, which only its ID tells from a file somebody else put there.
  void madeFile(std::string_view path, std::string_view fileID) const;
  // Takes away the named files and folders of every planting that was not committed and that no
  // bait of the state holds, and the files a repair that was not committed made where the state
  // names another file (the very file made, by its ID); then empties the journal. Folders go only
  // when nothing is left in them. Runs inside the state update, so no other planting writes the
  // journal meanwhile.
  void Recover(const config::State& state, const config::UserInfo& person) const;
  // Recover, then starts this planting's part of the journal; the mark names it for Committed.
  std::string Begin(const config::State& state, const config::UserInfo& person) const;
  // The state holding everything of the planting was saved: its entries are never acted on. Only
  // appends, so it is safe outside the state lock while another planting has begun.
  void Committed(std::string_view mark) const;
  void Clear() const;

 private:
  void add(char kind, std::string_view text) const;
  std::string path_;
};

// The journal of the system's plantings, in the data folder ("planting.journal").
Journal PlantingJournal();

}  // namespace veq::baits
