// Fake function values for a Classifier: a small process table, a signer table and the trap's
// records, with counters of how often each function value was asked.
//
//   Fakes f;
//   f.proc(10, "C:\\Windows\\explorer.exe").sign("C:\\Windows\\explorer.exe", "Microsoft Windows");
//   f.proc(20, "C:\\Users\\bob\\Downloads\\game.exe", "game.exe", 10);
//   Classifier c = f.build();
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "classify/classify.h"

namespace veq::classify {

// Single rules of a Classifier, which its tests reach one at a time.
struct ClassifierProbe {
  // The coding-agent rule on its own, before the reader's signature is known.
  static std::optional<Verdict> byAgent(const Classifier& c, std::string_view path, std::uint32_t pid) {
    // The null pointer stands for a signature not yet known.
    return c.byAgent(path, pid, nullptr);
  }
};

}  // namespace veq::classify

namespace veq::classify::testing {

// The folders of a standard machine.
inline Env TestEnv() {
  Env e;
  e.WinDir = "C:\\Windows";
  e.WinTemp = "C:\\Windows\\Temp";
  e.ProgramFiles = "C:\\Program Files";
  e.ProgramFilesX86 = "C:\\Program Files (x86)";
  e.ProgramData = "C:\\ProgramData";
  return e;
}

inline Sig Signed(std::string signer, bool valid = true, bool catalog = false) {
  Sig s;
  s.Signed = true;
  s.Valid = valid;
  s.Signer = std::move(signer);
  s.Catalog = catalog;
  if (!valid) s.Error = "The digital signature of the object did not verify.";
  return s;
}

// The same value that the built Verify gives for a path without an entry.
inline Sig Unsigned() { return Sig{}; }

// A check that was not made ("busy", "slow", "error", "big", ...).
inline Sig NotChecked(std::string code) {
  Sig s;
  // The code is moved into the result first, and the message is then built from the stored copy,
  // because the parameter may be empty after the move.
  s.Unchecked = std::move(code);
  s.Error = "not checked: " + s.Unchecked;
  return s;
}

// Atomic, so a classifier asked from several threads still counts correctly. Atomics can't be
// copied, which also makes State non-copyable; it is shared by pointer.
struct Counters {
  std::atomic<int> Hash{0}, CommandLine{0}, UserSession{0}, Ancestors{0}, Verify{0}, Environ{0}, Product{0},
      Elevated{0}, Armed{0}, TaskBorn{0};
};

// Holds one State behind a shared pointer. The setters return the object for chaining, and built
// classifiers keep the same State, so a process or signature changed after build() is seen by them
// and they may outlive the Fakes. Copying a Fakes shares the tables and counters as well. The
// tables have no lock: fill them before several threads ask.
class Fakes {
 public:
  struct Proc {
    std::uint32_t pid = 0;
    std::string image;
    std::string cmd;
    std::uint32_t parent = 0;
    bool exited = false;
    bool elevated = false;
    // Processes belong to a person's session unless service() says otherwise.
    bool session = true;
    std::vector<std::string> env;
  };

  Fakes() : s_(std::make_shared<State>()) {}

  // A process; its ancestors follow the parent links (exited ones stay in the table).
  Fakes& proc(std::uint32_t pid, std::string image, std::string cmd = "", std::uint32_t parent = 0) {
    // Creates the entry or updates it. Only these four fields are written, so flags and variables
    // set earlier for the same pid remain.
    auto& p = s_->procs[pid];
    p.pid = pid;
    p.image = std::move(image);
    p.cmd = std::move(cmd);
    p.parent = parent;
    return *this;
  }
  Fakes& exited(std::uint32_t pid) {
    // The entry is marked, not removed, so parent links still run through it. Its command line
    // then reads as empty and Elevated says no, while UserSession and Environ go on answering from
    // the entry.
    s_->procs[pid].exited = true;
    return *this;
  }
  Fakes& elevated(std::uint32_t pid) {
    s_->procs[pid].elevated = true;
    return *this;
  }
  Fakes& service(std::uint32_t pid) {
    s_->procs[pid].session = false;
    return *this;
  }
  Fakes& env(std::uint32_t pid, std::vector<std::string> vars) {
    s_->procs[pid].env = std::move(vars);
    return *this;
  }
  Fakes& sign(const std::string& path, std::string signer, bool valid = true, bool catalog = false) {
    // Paths are keyed in folded case, as they are at lookup, so spelling differences in case don't
    // matter. A second call for the same path replaces the first.
    s_->sigs[str::FoldCase(path)] = Signed(std::move(signer), valid, catalog);
    return *this;
  }
  Fakes& sig(const std::string& path, Sig s) {
    s_->sigs[str::FoldCase(path)] = std::move(s);
    return *this;
  }
  Fakes& product(const std::string& path, std::string name) {
    s_->products[str::FoldCase(path)] = std::move(name);
    return *this;
  }
  Fakes& hash(const std::string& path, std::string sha) {
    s_->hashes[str::FoldCase(path)] = std::move(sha);
    return *this;
  }
  Fakes& armed(std::string id, std::string who) {
    s_->armed[std::move(id)] = std::move(who);
    return *this;
  }
  Fakes& task(std::string image, std::string cmd, std::string text) {
    // The key joins image and command line, so "A.exe" with "/X" is found under "a.exe|/x". Unlike
    // the maps, the list keeps duplicates, and the lookup returns the earliest one.
    s_->tasks.push_back({str::FoldCase(image) + "|" + str::FoldCase(cmd), std::move(text)});
    return *this;
  }

  // The ancestors the engine would give for pid: nearest first, at most 8.
  std::vector<Ancestor> ancestorsOf(std::uint32_t pid) const { return s_->ancestors(pid); }

  // Totals over all classifiers built from this State. Calling ancestorsOf directly doesn't raise
  // the Ancestors count.
  const Counters& calls() const { return s_->calls; }

  // A classifier over these fakes; every function value is set.
  Classifier build(std::vector<config::IgnoreRule> ignore = {}) const {
    Classifier c;
    c.Env = TestEnv();
    c.Ignore = std::move(ignore);
    // The closures capture this pointer by value rather than the Fakes object, which keeps the
    // State alive for as long as a classifier holds them.
    auto s = s_;
    c.Hash = [s](const std::string& path) {
      ++s->calls.Hash;
      auto it = s->hashes.find(str::FoldCase(path));
      return it == s->hashes.end() ? std::string() : it->second;
    };
    c.CommandLine = [s](std::uint32_t pid) {
      ++s->calls.CommandLine;
      auto it = s->procs.find(pid);
      return it == s->procs.end() || it->second.exited ? std::string() : it->second.cmd;
    };
    c.UserSession = [s](std::uint32_t pid) {
      ++s->calls.UserSession;
      auto it = s->procs.find(pid);
      // A pid that isn't in the table counts as having no user session, although a listed process
      // has one by default.
      return it != s->procs.end() && it->second.session;
    };
    c.Ancestors = [s](std::uint32_t pid) {
      ++s->calls.Ancestors;
      return s->ancestors(pid);
    };
    c.Verify = [s](const std::string& path) {
      ++s->calls.Verify;
      auto it = s->sigs.find(str::FoldCase(path));
      return it == s->sigs.end() ? Sig{} : it->second;
    };
    c.Environ = [s](std::uint32_t pid) {
      ++s->calls.Environ;
      auto it = s->procs.find(pid);
      return it == s->procs.end() ? std::vector<std::string>{} : it->second.env;
    };
    c.Product = [s](const std::string& path) {
      ++s->calls.Product;
      auto it = s->products.find(str::FoldCase(path));
      return it == s->products.end() ? std::string() : it->second;
    };
    c.Elevated = [s](std::uint32_t pid) {
      ++s->calls.Elevated;
      auto it = s->procs.find(pid);
      return it != s->procs.end() && !it->second.exited && it->second.elevated;
    };
    c.Armed = [s](const std::string& id) {
      ++s->calls.Armed;
      auto it = s->armed.find(id);
      return it == s->armed.end() ? std::string() : it->second;
    };
    c.TaskBorn = [s](const std::string& image, const std::string& cmd) {
      ++s->calls.TaskBorn;
      const std::string key = str::FoldCase(image) + "|" + str::FoldCase(cmd);
      for (const auto& [k, text] : s->tasks)
        if (k == key) return std::optional<std::string>(text);
      return std::optional<std::string>();
    };
    return c;
  }

 private:
  struct State {
    std::map<std::uint32_t, Proc> procs;
    std::map<std::string, Sig> sigs;
    std::map<std::string, std::string> products;
    std::map<std::string, std::string> hashes;
    std::map<std::string, std::string> armed;
    std::vector<std::pair<std::string, std::string>> tasks;
    Counters calls;

    // Follows parent links and leaves out the process itself. With game.exe as pid 20 under
    // explorer.exe as pid 10, the result for 20 is the explorer entry alone, as its own parent is
    // 0. A parent missing from the table ends the walk, and the limit of eight also stops links
    // that form a loop.
    std::vector<Ancestor> ancestors(std::uint32_t pid) const {
      std::vector<Ancestor> out;
      if (pid == 0) return out;
      auto it = procs.find(pid);
      while (it != procs.end() && it->second.parent != 0 && out.size() < 8) {
        auto up = procs.find(it->second.parent);
        if (up == procs.end()) break;
        const Proc& p = up->second;
        // An exited ancestor keeps its pid and image but loses its command line, in line with the
        // CommandLine fake.
        out.push_back(Ancestor{p.pid, p.image, 0, p.exited, p.exited ? "" : p.cmd});
        it = up;
      }
      return out;
    }
  };
  std::shared_ptr<State> s_;
};

}  // namespace veq::classify::testing
