// What a planting is about to make, kept on disk until the state records it: a planting killed
// part-way (the state is written only at the end of its update) leaves nothing of ours untracked,
// because the next planting takes away what the journal names and the state doesn't hold.
//   baits::Journal j(paths::DataDir() + "\\planting.journal");
//   j.Recover(state, person); ... Create(entry, person, gen, &j); ... after the state is saved: j.Clear();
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
  // Takes away the named files and folders that no bait of the state holds, then empties the
  // journal. Folders go only when nothing is left in them.
  void Recover(const config::State& state, const config::UserInfo& person) const;
  void Clear() const;

 private:
  void add(char kind, std::string_view path) const;
  std::string path_;
};

}  // namespace veq::baits
