// The autopsy as the person reads it, and the record they may share.
//
//   for (auto& s : autopsy::Render(alert)) { heading(s.Title); for (auto& l : s.Lines) line(l); }
//   auto bytes = autopsy::MarshalIOC(autopsy::MakeIOC(alert, profile));
//
// Every line Render gives is safe to print: names a program chose show their hidden characters
// as "‹U+XXXX›".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"

namespace veq::autopsy {

// ---- safe display ----

// Characters that do not show on screen: format characters, Latin-1 controls, white space other
// than the plain blank, and blank-looking letters.
bool hiddenRune(char32_t r);
// A path with each part that holds a hidden character, or starts or ends with white space,
// quoted and spelt out; the separators stay as they are.
std::string visible(std::string_view path);
// Text with its hidden characters (tabs kept) spelt out; invalid UTF-8 becomes U+FFFD.
std::string visibleText(std::string_view text);

// ---- the report text ----

// One part of the report: a fixed key, its title and its lines (never none).
struct Section {
  std::string Key, Title;
  std::vector<std::string> Lines;
};
// The autopsy of the alert as sections, in their fixed order; none when it has no autopsy. Every
// line is safe to print on a terminal.
std::vector<Section> Render(const alerts::Alert& a);
// The colour of the autopsy's first line: "bad", "good" or "warn".
std::string Tone(const alerts::Autopsy& au);

// ---- the shareable record ----

struct IOCFile {
  std::string SHA256;
  std::string Name;
  std::string Path;
  bool Signed = false;
  std::string Signer;
  std::string VirusTotal;
};

struct IOCAddr {
  std::string Kind;
  std::string Value;
  std::string Where;
};

struct IOC {
  std::string Format;
  Time Generated;
  Time Detected;
  std::string Kind;
  std::optional<IOCFile> File;
  std::optional<IOCFile> Payload;
  std::vector<IOCAddr> Sending;
  std::string AttackerWallet;
  std::string Pool;
  std::string Note;
};

inline constexpr std::string_view kIOCFormat = "veq-ioc/1";
// What the record holds; the same in every record.
extern const std::string_view kIOCNote;

// The record for an alert; home is the person's profile folder ("" when unknown). `now` stamps it.
IOC MakeIOC(const alerts::Alert& a, std::string_view home, const Time& now);
IOC MakeIOC(const alerts::Alert& a, std::string_view home);
// Indented JSON and one newline.
Result<std::string> MarshalIOC(const IOC& ioc);
// The path with the person's home folder, or any profile folder, shown as "~".
std::string redactHome(std::string_view path, std::string_view home);

}  // namespace veq::autopsy
