// The sentences every place that shows an alert builds from it: the to-do list with its advice,
// the suggested commands, the start chain, the notes on security companies' signatures, and the
// filter that makes outside text safe to show. All are pure functions of their inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/alerts.h"
#include "provenance/provenance.h"

namespace veq::alerts {

// One step of how a program was started.
struct ChainStep {
  std::string Name{};       // the program's file name, made safe with Visible
  std::uint32_t PID = 0;  // the direct parent only
  bool Ended = false;     // that program has ended and its name is not known
};

// A security company's signature met around an alert.
struct SecurityNote {
  std::string Of{};    // "program", "payload", "parent"
  std::string Noun{};  // payload: "dll", "script" or "file"
  std::string Name{};  // parent: its file name
  std::string Signer{};
  std::string Vendor{};
};

// A command to type and what it does.
struct Suggestion {
  std::string Command{};
  std::string What{};
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

struct TodoList {
  std::vector<std::string> Steps{};
  bool Applies = false;
};

// The alert's to-do list and whether it applies to this alert.
TodoList Todo(const Alert& a);
// The advice for a serious catch, by kind, with the file lookup line when there is a hash.
std::vector<std::string> Checklist(const Alert& a);
std::vector<Suggestion> NextSteps(const Alert& a);
// The programs that put code into the alert's process, from its successful freeze.
std::vector<std::string> InjectorNames(const Alert& a);

// Outside text made safe to show: invalid UTF-8 becomes U+FFFD, hidden characters "‹U+XXXX›".
std::string Visible(std::string_view text);
bool hiddenRune(char32_t r);

// A few words on a signature; "" for none.
std::string SignatureWord(const provenance::Result* sig);
std::string SignatureWord(const std::optional<provenance::Result>& sig);

std::vector<ChainStep> StartSteps(const Process* p, std::string_view name);
std::string StartChain(const Process* p, std::string_view name);
std::vector<SecurityNote> SecurityNotes(const Process* p);
std::vector<std::string> SecurityLines(const Process* p);

// The file-name part of a path.
std::string baseName(std::string_view path);

template <class V>
void VisitFields(V& v, ChainStep& r) {
  v("name", r.Name, kOmit);
  v("pid", r.PID, kOmit);
  v("ended", r.Ended, kOmit);
}

template <class V>
void VisitFields(V& v, SecurityNote& r) {
  v("of", r.Of);
  v("noun", r.Noun, kOmit);
  v("name", r.Name, kOmit);
  v("signer", r.Signer);
  v("vendor", r.Vendor);
}

}  // namespace veq::alerts
