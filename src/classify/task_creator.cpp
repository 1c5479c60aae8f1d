// Who made a scheduled task, when that is suspicious.
#include "classify/classify.h"
#include "classify/internal.h"
#include "classify/tables.h"

namespace veq::classify {

// Judges the first ancestor that isn't a mere go-between, looking at no more than eight. The chain
// runs from the nearest ancestor outwards. An empty result means there is nothing to report.
std::optional<std::string> Classifier::TaskCreator(const std::vector<Ancestor>& chain, bool highest) const {
  if (!Verify) return std::nullopt;
  for (std::size_t i = 0; i < chain.size() && i < 8; ++i) {
    const Ancestor& m = chain[i];
    if (!fullPath(m.Image)) return std::nullopt;
    const std::string file(fileName(m.Image));

    // The trick check comes before the elevation check below, which would otherwise dismiss a
    // program raised by a trick as an administrator's own. An exited program is judged from its
    // image and the rest of the chain, as its pid may have been reused.
    std::optional<Trick> trick;
    if (m.Exited) {
      trick = trickIn(m.Image, 0, std::vector<Ancestor>(chain.begin() + static_cast<std::ptrdiff_t>(i) + 1, chain.end()));
    } else {
      trick = ElevatedByTrick(m.PID, m.Image);
    }
    if (trick)
      return "was made by " + file + " while it ran as administrator without the prompt (through " + trick->Route + ")";

    const std::string name = baseName(m.Image);
    if ((PassingShells.contains(name) || name == "schtasks.exe") && Env.locate(m.Image, m.PID) == locWindows) continue;

    const std::uint32_t pid = m.Exited ? 0 : m.PID;
    if (pid != 0 && Elevated && Elevated(pid)) return std::nullopt;  // an administrator's own program
    // An exited program can't be asked whether it was elevated, so a task with highest rights ends
    // the search.
    if (pid == 0 && highest) return std::nullopt;

    const Sig sig = Verify(m.Image);
    const Verdict v = decide(m.Image, pid, &sig, Bait{});
    if (v.Ignored || v.Tier != config::TierCritical) return std::nullopt;
    std::string answer = "was made by " + file;
    if (!v.Reasons.empty()) answer += " (" + v.Reasons.front() + ")";
    return answer;
  }
  return std::nullopt;
}

}  // namespace veq::classify
