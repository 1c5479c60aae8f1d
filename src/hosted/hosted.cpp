/*
 * Works out what a Windows host program such as rundll32, mshta or PowerShell was told to run: a
 * library, script, file, COM server, web address or inline code. Find picks a reader by the
 * lower-cased file name of the image, and the reader takes the command line apart and fills a
 * Target. Names of files go through findFile or findLibrary, which resolve them against the
 * folders in Context and ask its Probe callback whether the file is there; apply then copies the
 * answer into the Target. Probe and Com may both be unset, in which case less is resolved. Nothing
 * is kept between calls.
 */
#include "hosted/hosted.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <set>

#include "base/codec.h"
#include "base/strings.h"
#include "base/utf.h"

namespace veq::hosted {
namespace {

constexpr std::string_view kMshtmlVia = "mshtml.dll,RunHTMLApplication";

bool blankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanksTabs(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && blankOrTab(s[i])) ++i;
  return s.substr(i);
}

std::string_view trimBlanks(std::string_view s) { return str::Trim(s, " \t"); }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "X:" at the start.
bool hasDrive(std::string_view p) { return p.size() >= 2 && isLetter(p[0]) && p[1] == ':'; }
// "X:\" at the start: a path on a local drive letter.
bool driveAbs(std::string_view p) { return p.size() >= 3 && hasDrive(p) && p[2] == '\\'; }

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string joinDir(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\') out.push_back('\\');
  out.append(name);
  return out;
}

// The text after the last backslash or slash.
std::string_view fileName(std::string_view p) {
  auto i = p.find_last_of("\\/");
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

// At most n bytes, never ending inside a UTF-8 character.
std::string cutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // The byte at end is the first one dropped; while it is a continuation byte the cut moves back.
  // For the bytes 61 C3 A9 and n = 2, the byte A9 moves the cut to 1 and only "a" is left.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += utf::DecodeRune(s, i).size;
  return n;
}

// Compares exactly, so it needs the lower-case form that scheme() returns.
bool scriptScheme(std::string_view sc) {
  return sc == "javascript" || sc == "vbscript" || sc == "jscript" || sc == "about" || sc == "mocha" ||
         sc == "livescript";
}

bool webScheme(std::string_view sc) { return sc == "http" || sc == "https" || sc == "ftp"; }

// Where a name was found, and how.
struct Found {
  std::string Path;
  // Set for a path that is not on a drive letter; such a path is never probed.
  bool Remote = false;
  // Set when no name was given, the name could not be made a full path, or the probe found no file
  // and gave no reason.
  bool Missing = false;
  // Why the file could not be checked; empty when there was no such obstacle.
  std::string Skip;
  // The search-path folder whose candidate could not be opened although it comes before the folder
  // where the file was found.
  std::string LinkedBefore;
};

void apply(Target& t, const Found& f) {
  t.Path = f.Path;
  t.Remote = f.Remote;
  t.Missing = f.Missing;
  t.Skip = f.Skip;
  t.LinkedBefore = f.LinkedBefore;
}

// A local drive-letter path cleaned: empty and "." parts dropped, ".." removes the part before
// it (never above the root), trailing dots and blanks removed from the last part.
std::string cleanLocal(std::string_view p) {
  std::vector<std::string_view> parts;
  // Skips "X:\", so the caller must have checked driveAbs first. As an example, C:\a\.\b\..\c.
  // becomes C:\a\c.
  std::string_view body = p.substr(3);
  std::size_t start = 0;
  // The bound includes the end of the text, so the part after the last backslash is handled in the
  // same loop, and an empty body passes through once as an empty part.
  while (start <= body.size()) {
    auto end = body.find('\\', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view part = body.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (!parts.empty()) {
    std::string_view& last = parts.back();
    while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.remove_suffix(1);
    // A last part made up of three or more dots is trimmed to nothing and has to go, or the result
    // would end in a backslash.
    if (last.empty()) parts.pop_back();
  }
  std::string out(p.substr(0, 3));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('\\');
    out.append(parts[i]);
  }
  return out;
}

// A script, document or add-on path as the host would open it.
Found findFile(std::string_view name, const Context& ctx) {
  Found f;
  std::string p(trimBlanks(slashes(name)));
  if (p.empty()) {
    f.Missing = true;
    return f;
  }
  const std::string& wd = ctx.WorkDir;
  if (p.starts_with("\\\\") || p.starts_with("\\??\\")) {
    // taken as it is (an NT path's prefix comes off below)
  } else if (!hasDrive(p)) {
    // A relative name is joined to the working folder: x.js in C:\w becomes C:\w\x.js.
    if (p[0] != '\\' && !wd.empty()) {
      p = joinDir(wd, p);
    } else if (hasDrive(wd)) {
      // Only names that start with a backslash get here, and they take just the drive: \x.js with
      // C:\w becomes C:\x.js.
      p = wd.substr(0, 2) + p;
    } else {
      f.Path = p;
      f.Missing = true;
      return f;
    }
  } else if (p.size() == 2 || p[2] != '\\') {
    // Drive-relative: the working folder on its own drive, else that drive's root.
    std::string_view after = std::string_view(p).substr(2);
    // With the working folder C:\w, C:x.js becomes C:\w\x.js, while D:x.js becomes D:\x.js.
    if (hasDrive(wd) && str::ToLower(wd.substr(0, 1)) == str::ToLower(p.substr(0, 1))) {
      p = joinDir(wd, after);
    } else {
      p = p.substr(0, 2) + "\\" + std::string(after);
    }
  }
  for (std::string_view prefix : {"\\\\?\\", "\\\\.\\", "\\??\\"}) {
    // The prefix comes off only in front of a drive letter, so \\?\C:\x becomes C:\x while a
    // device or network form stays whole and is reported as remote below.
    if (p.starts_with(prefix) && hasDrive(std::string_view(p).substr(prefix.size()))) {
      p = p.substr(prefix.size());
      break;
    }
  }
  if (!driveAbs(p)) {
    f.Path = p;
    f.Remote = true;
    return f;
  }
  f.Path = cleanLocal(p);
  if (ctx.Probe) {
    ProbeAnswer a = ctx.Probe(f.Path);
    f.Skip = a.Why;
    // A reason in Why means the probe could not tell, so the file counts as missing only when
    // there is none.
    f.Missing = !a.Exists && a.Why.empty();
  }
  return f;
}

// A DLL or add-on name as a program would load it.
Found findLibrary(std::string_view name, const Context& ctx) {
  Found f;
  std::string p(trimBlanks(slashes(name)));
  if (p.empty()) {
    f.Missing = true;
    return f;
  }
  // Only dots names no file: cut and joined to a folder it would name that folder or its parent.
  if (p.find_first_not_of('.') == std::string::npos) {
    f.Path = p;
    f.Missing = true;
    return f;
  }
  // One trailing dot means the name has no extension and is removed: "foo." is looked up as foo,
  // "foo" as foo.dll. Only the file name is searched for a dot, so one in a folder name does not
  // stop the suffix.
  if (p.back() == '.') {
    p.pop_back();
  } else if (fileName(p).find('.') == std::string_view::npos) {
    p += ".dll";
  }
  // A name with a folder or drive is not searched for; it is resolved like any other path.
  if (p.find_first_of("\\:") != std::string::npos) return findFile(p, ctx);
  // Without a probe there is no telling which folder would win, so the bare name is returned and
  // Find marks it as unchecked.
  if (!ctx.Probe) {
    f.Path = p;
    return f;
  }
  // The first five folders are Windows' own search order; the search path comes after them.
  std::vector<std::string> folders;
  // Exactly five entries must go in ahead of SearchDirs, empty ones included, because the loop
  // below tells the two groups apart by index.
  folders.push_back(ctx.AppDir);
  const std::string& win = ctx.WindowsDir;
  folders.push_back(win.empty() ? std::string() : joinDir(win, "System32"));
  folders.push_back(win.empty() ? std::string() : joinDir(win, "System"));
  folders.push_back(win);
  folders.push_back(ctx.WorkDir);
  for (const auto& d : ctx.SearchDirs) folders.push_back(d);

  std::set<std::string> tried;
  std::optional<Found> held;  // the first search-path candidate that could not be opened
  std::string heldFolder;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& dir = folders[i];
    // Folders are compared without regard to case and each is probed once, at its earliest place
    // in the order.
    if (dir.empty() || !tried.insert(str::FoldCase(dir)).second) continue;
    std::string cand = joinDir(dir, p);
    if (!driveAbs(cand)) continue;
    ProbeAnswer a = ctx.Probe(cand);
    if (a.Exists) {
      f.Path = cand;
      // If D:\p could not be opened and E:\q holds the file, Path names the one in E:\q and
      // LinkedBefore is D:\p.
      if (held) f.LinkedBefore = heldFolder;
      return f;
    }
    if (a.Why.empty()) continue;
    // A candidate in the first five folders that could not be checked ends the search, so that a
    // file further down is not reported in its place.
    if (i < 5) {
      f.Path = cand;
      f.Skip = a.Why;
      return f;
    }
    // On the search path the first such candidate is only remembered and the search goes on; it
    // becomes the answer if no later folder has the file.
    if (!held) {
      held = Found{};
      held->Path = cand;
      held->Skip = a.Why;
      heldFolder = dir;
    }
  }
  if (held) return *held;
  f.Path = p;
  f.Missing = true;
  return f;
}

bool insideWindows(std::string_view path, const Context& ctx) {
  if (ctx.WindowsDir.empty()) return false;
  // The added backslash keeps C:\WindowsOld\x from counting as inside C:\Windows. WindowsDir
  // therefore has to come without a trailing backslash of its own.
  return str::FoldCase(path).starts_with(str::FoldCase(ctx.WindowsDir) + "\\");
}

bool looksLikeClsid(std::string_view s) {
  // Two braces and 36 characters make 38. Counted from inside the braces, the dashes stand at 8,
  // 13, 18 and 23, which gives groups of 8, 4, 4, 4 and 12 hex digits.
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    std::size_t k = i - 1;
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// Returns nothing only for an empty ID. If the ID is malformed, cannot be looked up or has no
// server, the target carries just the ID and no path.
std::optional<Target> comCase(std::string_view text, bool local, const Context& ctx) {
  std::string id(trimBlanks(text));
  if (id.empty()) return std::nullopt;
  Target t;
  t.Kind = "com";
  t.CLSID = id;
  if (!looksLikeClsid(id) || !ctx.Com) return t;
  std::string server(trimBlanks(ctx.Com(id, local)));
  std::string prog;
  // A local server is registered as a command line, so its first argument is the program; an
  // in-process server is a plain path that only loses its quotes.
  if (local) {
    if (auto a = codec::NextCommandArg(server)) prog = a->value;
  } else {
    prog = std::string(str::Trim(server, "\""));
  }
  if (prog.empty()) return t;
  // A percent sign left in the path means a variable was not expanded, so searching for the file
  // would give a misleading answer.
  if (prog.find('%') != std::string::npos) {
    t.Path = prog;
    t.Skip = std::string(kUnexpanded);
    return t;
  }
  apply(t, findLibrary(prog, ctx));
  return t;
}

Target codeTarget(std::string_view code, std::string_view via) {
  Target t;
  t.Kind = "code";
  t.Via = std::string(via);
  t.Code = inlineText(code);
  return t;
}

std::string_view skipBlanksQuotes(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '"')) ++i;
  return s.substr(i);
}

// What a DLL of Windows itself passes the work on to, from its entry and the entry's first
// argument; the DLL's own target when the entry hands nothing on.
Target passedOn(const Target& dt, const std::string& entry, std::string_view entryArgs, const Context& ctx) {
  // Records the route taken, for example shell32.dll,Control_RunDLL.
  std::string via = std::string(fileName(dt.Path)) + "," + entry;
  std::string arg;
  if (auto na = codec::NextCommandArg(entryArgs)) arg = std::string(str::Trim(na->value, ","));
  std::string le = str::ToLower(entry);
  // A library the entry loads; the DLL's own target when the entry names none.
  auto library = [&](std::string_view kind, const std::string& name) {
    if (name.empty()) return dt;
    Target t;
    t.Kind = std::string(kind);
    t.Via = via;
    apply(t, findLibrary(name, ctx));
    return t;
  };

  // The panel file ends at the first comma: from main.cpl,,1 only main.cpl is looked up.
  if (le == "control_rundll" || le == "control_rundllasuser" || le == "control_rundllnofallback")
    return library("cpl", arg.substr(0, arg.find(',')));
  std::string dllName = str::ToLower(fileName(dt.Path));
  if (le == "registerocx" && (dllName == "advpack.dll" || dllName == "ieadvpack.dll")) return library("dll", arg);
  // Entries must be lower case, since le is. The array size must equal the number of names,
  // because a spare element would be an empty string and match an empty entry.
  static const std::array<std::string_view, 11> opens = {
      "shellexec_rundll", "shellexec_rundllw", "fileprotocolhandler", "openurl",
      "openurla",         "routethecall",      "launchapplication",   "launchinfsection",
      "launchinfsectionex", "installhinfsection", "installscreensaver"};
  if (std::find(opens.begin(), opens.end(), le) != opens.end()) {
    if (arg.empty()) return dt;
    Target t;
    t.Via = via;
    // A web address is kept as written; anything else is resolved as a file.
    if (webScheme(scheme(arg))) {
      t.Kind = "url";
      t.Path = arg;
    } else {
      t.Kind = "file";
      apply(t, findFile(arg, ctx));
    }
    return t;
  }
  return dt;
}

// ---- the readers ----

std::optional<Target> rundll32(std::string_view line, const Context& ctx) {
  std::string_view a = codec::CommandLineArgs(line);
  auto first = codec::NextCommandArg(a);
  if (!first) return std::nullopt;
  std::string sw = str::ToLower(first->value);
  // These switches start a COM server by its ID and name no DLL; the localserver forms ask for the
  // server's own program, the sta forms for its in-process library.
  if (sw == "-sta" || sw == "-localserver" || sw == "/sta" || sw == "/localserver") {
    auto second = codec::NextCommandArg(first->rest);
    std::string id = second ? std::string(str::Trim(second->value, ",")) : std::string();
    return comCase(id, sw.ends_with("localserver"), ctx);
  }

  std::string_view dll, after;
  // Reads the raw text again instead of using first->value, because here a comma ends the DLL name
  // too: shell32.dll,Control_RunDLL main.cpl splits into shell32.dll and the rest from the comma
  // on.
  if (a.front() == '"') {
    auto q = a.find('"', 1);
    if (q == std::string_view::npos) {
      // Without a closing quote all the remaining text is the DLL name, and no entry is left.
      dll = a.substr(1);
    } else {
      dll = a.substr(1, q - 1);
      after = a.substr(q + 1);
    }
  } else {
    auto e = a.find_first_of(", \t");
    dll = a.substr(0, e);
    if (e != std::string_view::npos) after = a.substr(e);
  }
  if (str::TrimSpace(dll).empty()) return std::nullopt;

  after = skipBlanksTabs(after);
  // At most one comma is dropped, with blanks allowed on both sides, so "foo.dll , Entry" gives
  // the same entry as "foo.dll,Entry".
  if (!after.empty() && after.front() == ',') after.remove_prefix(1);
  after = skipBlanksTabs(after);
  auto e = after.find_first_of(" \t");
  std::string entry(str::Trim(after.substr(0, e), "\","));
  std::string_view entryArgs = e == std::string_view::npos ? std::string_view() : skipBlanksTabs(after.substr(e));

  // Has to be tested before the library search, because in this form the text in the DLL's place
  // can be script and not a file name.
  if (str::EqualFold(entry, "RunHTMLApplication") || scriptScheme(scheme(dll))) {
    std::string low = str::ToLower(line);
    constexpr std::string_view word = "runhtmlapplication";
    auto at = low.find(word);
    // The offset found in the lower-cased copy is applied to the original line, so lower-casing
    // must not change byte positions. If the word is absent the whole line is taken as code.
    std::string_view code = at == std::string::npos ? line : line.substr(at + word.size());
    return codeTarget(skipBlanksQuotes(code), kMshtmlVia);
  }

  Target dt;
  dt.Kind = "dll";
  dt.Entry = entry;
  apply(dt, findLibrary(dll, ctx));
  // Only a DLL that was found inside the Windows folder is looked through; elsewhere a DLL with
  // the same entry name is itself the target. Without a probe a bare name stays bare and so does
  // not count as inside Windows.
  if (dt.Remote || dt.Missing || !dt.Skip.empty() || !insideWindows(dt.Path, ctx)) return dt;

  // A DLL of Windows itself passes the work on to what its entry is given.
  return passedOn(dt, entry, entryArgs, ctx);
}

std::optional<Target> regsvr32(std::string_view line, const Context& ctx) {
  std::optional<std::string> dll;
  std::string install;
  // The first argument that is not a switch is the DLL, and the last /i: switch wins. The value
  // starts after three characters, so /i:x gives x.
  for (const auto& a : codec::SplitCommandArgs(codec::CommandLineArgs(line), 64)) {
    if (a.empty()) continue;
    if (a[0] == '/' || a[0] == '-') {
      if (str::ToLower(a.substr(1)).starts_with("i:")) install = a.substr(std::min<std::size_t>(3, a.size()));
      continue;
    }
    if (!dll) dll = a;
  }
  if (!dll) return std::nullopt;
  Target dt;
  dt.Kind = "dll";
  apply(dt, findLibrary(*dll, ctx));
  // The /i: text replaces the DLL as the target only when the DLL is one of Windows' own;
  // otherwise the DLL is what runs.
  if (install.empty() || dt.Remote || dt.Missing || !dt.Skip.empty() || !insideWindows(dt.Path, ctx)) return dt;

  Target t;
  t.Via = std::string(fileName(dt.Path));
  std::string sc = scheme(install);
  if (webScheme(sc)) {
    t.Kind = "url";
    t.Path = install;
  } else if (scriptScheme(sc)) {
    t.Kind = "code";
    t.Code = inlineText(install);
  } else {
    t.Kind = "script";
    apply(t, findFile(install, ctx));
  }
  return t;
}

std::optional<Target> mshta(std::string_view line, const Context& ctx) {
  std::string_view all = codec::CommandLineArgs(line);
  auto first = codec::NextCommandArg(all);
  if (!first || first->value.empty()) return std::nullopt;
  const std::string& v = first->value;
  std::string sc = scheme(v);
  // Uses the whole argument text and not just the first argument, since inline script may contain
  // blanks.
  if (scriptScheme(sc)) return codeTarget(skipBlanksQuotes(all), "");
  if (webScheme(sc)) {
    Target t;
    t.Kind = "url";
    t.Path = v;
    return t;
  }
  if (v.starts_with("{")) return comCase(v, false, ctx);
  // A leading "file:///" comes off, then a leading "file://".
  std::string_view p = v;
  if (p.starts_with("file:///")) p.remove_prefix(8);
  if (p.starts_with("file://")) p.remove_prefix(7);
  Target t;
  t.Kind = "script";
  apply(t, findFile(p, ctx));
  return t;
}

std::optional<Target> wscript(std::string_view line, const Context& ctx) {
  for (const auto& a : codec::SplitCommandArgs(codec::CommandLineArgs(line), 64)) {
    // Arguments that begin with two slashes are options for the host. The first other one is the
    // script, and what follows belongs to that script.
    if (a.empty() || a.starts_with("//")) continue;
    Target t;
    t.Kind = "script";
    apply(t, findFile(a, ctx));
    return t;
  }
  return std::nullopt;
}

// Writes *len only when it returns true. The length differs, one byte for an ASCII dash or slash
// and three for the Unicode dashes.
bool dashStart(std::string_view a, std::size_t* len) {
  if (!a.empty() && (a[0] == '-' || a[0] == '/')) {
    *len = 1;
    return true;
  }
  // en dash, em dash, horizontal bar
  for (std::string_view d : {"\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x80\x95"}) {
    if (a.starts_with(d)) {
      *len = d.size();
      return true;
    }
  }
  return false;
}

// name is min..all leading letters of word.
bool abbrev(std::string_view name, std::string_view word, std::size_t min, std::size_t max) {
  // With the word encodedcommand and bounds 2 to 14, "enc" matches, while "e" is too short and
  // needs its own test in the caller.
  return name.size() >= min && name.size() <= max && word.starts_with(name);
}

// Expects a lower-case name without dashes. The minimum lengths keep short forms apart: "w" is
// taken as windowstyle, but "wo" is workingdirectory.
bool takesValue(std::string_view n) {
  struct P {
    std::string_view word;
    std::size_t min;
  };
  static const P params[] = {
      {"executionpolicy", 2}, {"windowstyle", 1},       {"version", 1},        {"psconsolefile", 2},
      {"outputformat", 1},    {"inputformat", 2},       {"configurationname", 4}, {"workingdirectory", 2},
      {"settingsfile", 2},    {"custompipename", 2},    {"configurationfile", 14}, {"encodedarguments", 8},
  };
  for (const auto& p : params) {
    if (abbrev(n, p.word, p.min, p.word.size())) return true;
  }
  return n == "ep" || n == "ex" || n == "wd" || n == "of" || n == "if";
}

std::optional<Target> psScript(std::string_view a, const Context& ctx) {
  // A lone dash tells PowerShell to read from standard input, so there is no file to report.
  if (a.empty() || a == "-") return std::nullopt;
  Target t;
  t.Kind = "script";
  apply(t, findFile(a, ctx));
  return t;
}

std::optional<Target> powershell(std::string_view line, const Context& ctx, bool pwsh) {
  std::vector<std::string> list = codec::SplitCommandArgs(codec::CommandLineArgs(line), 128);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& a = list[i];
    if (a.empty()) continue;
    std::size_t dl = 0;
    // The first argument without a dash settles the matter: pwsh takes it as a script file, while
    // Windows PowerShell takes it as a command, so there it counts only if it ends in .ps1.
    if (!dashStart(a, &dl)) {
      if (pwsh) return psScript(a, ctx);
      std::string_view s = a;
      // After a call operator the script is the next argument, as in & 'x.ps1', whose quotes are
      // then trimmed.
      if ((a == "&" || a == ".") && i + 1 < list.size()) s = list[i + 1];
      s = str::Trim(s, "'\"");
      if (str::HasSuffixFold(s, ".ps1")) return psScript(s, ctx);
      return std::nullopt;
    }
    std::string_view name = a;
    while (dashStart(name, &dl)) name.remove_prefix(dl);
    std::string n = str::ToLower(name.substr(0, name.find(':')));
    // An argument made only of dashes has no name and is passed over.
    if (n.empty()) continue;
    bool hasNext = i + 1 < list.size();
    if (n == "f" || abbrev(n, "file", 2, 4)) {
      if (!hasNext) return std::nullopt;
      return psScript(list[i + 1], ctx);
    }
    if (n == "e" || n == "ec" || abbrev(n, "encodedcommand", 2, 14)) {
      if (!hasNext) return std::nullopt;
      return codeTarget(decodeCommand(list[i + 1]), "");
    }
    // The remaining arguments are plain command text, so the scan ends without a target.
    if (n == "c" || abbrev(n, "command", 2, 7) || n == "cwa" || abbrev(n, "commandwithargs", 2, 15)) {
      return std::nullopt;
    }
    // Steps over the value too. In -ExecutionPolicy Bypass -File x.ps1, the word Bypass would
    // otherwise be taken for the first plain argument and end the scan before -File.
    if (takesValue(n)) ++i;
  }
  return std::nullopt;
}

std::string hostName(std::string_view image) { return str::ToLower(fileName(image)); }


}  // namespace

bool Host(std::string_view image) {
  std::string n = hostName(image);
  // Keep this list in step with the branches in Find, which returns nothing for a name it has no
  // reader for.
  return n == "rundll32.exe" || n == "regsvr32.exe" || n == "mshta.exe" || n == "wscript.exe" ||
         n == "cscript.exe" || n == "powershell.exe" || n == "powershell_ise.exe" || n == "pwsh.exe";
}

std::optional<Target> Find(std::string_view image, std::string_view commandLine, const Context& ctx) {
  // The length limit may split a character, so the text is made valid UTF-8 after the cut and not
  // before it.
  std::string line = utf::ToValid(commandLine.substr(0, std::min(commandLine.size(), kMaxCommandLine)));
  std::string n = hostName(image);
  std::optional<Target> t;
  if (n == "rundll32.exe") {
    t = rundll32(line, ctx);
  } else if (n == "regsvr32.exe") {
    t = regsvr32(line, ctx);
  } else if (n == "mshta.exe") {
    t = mshta(line, ctx);
  } else if (n == "wscript.exe" || n == "cscript.exe") {
    t = wscript(line, ctx);
  } else if (n == "powershell.exe" || n == "powershell_ise.exe") {
    t = powershell(line, ctx, false);
  } else if (n == "pwsh.exe") {
    t = powershell(line, ctx, true);
  } else {
    return std::nullopt;
  }
  if (!t) return t;
  // Without a probe no file was looked for, so a Missing set while resolving the path is withdrawn
  // and the target is marked as unchecked. Web addresses, code, remote paths and skipped files
  // keep their state.
  if (!ctx.Probe && !t->Path.empty() && !t->Remote && t->Kind != "url" && t->Kind != "code" && t->Skip.empty()) {
    t->Missing = false;
    t->Unchecked = true;
  }
  // Code needs no cut here because inlineText has already limited it.
  t->Path = cutBytes(t->Path, kMaxField);
  t->Entry = cutBytes(t->Entry, kMaxField);
  t->Via = cutBytes(t->Via, kMaxField);
  t->CLSID = cutBytes(t->CLSID, kMaxField);
  return t;
}

std::string scheme(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '"' || text[i] == '\'')) ++i;
  std::string_view s = text.substr(i);
  auto colon = s.find(':');
  // A colon before the third character gives no scheme, so the drive in C:\x is not mistaken for
  // one, while "VBScript:x gives vbscript even with the leading quote.
  if (colon == std::string_view::npos || colon < 2) return {};
  std::string sc = str::ToLower(s.substr(0, colon));
  for (char c : sc) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
  }
  return sc;
}

std::string inlineText(std::string_view text) {
  std::string_view s = str::TrimSpace(text);
  if (runeCount(s) <= kMaxCode) return std::string(s);
  // The three bytes added are a UTF-8 ellipsis, which shows that the text was cut.
  return cutBytes(s, kMaxCode) + "\xE2\x80\xA6";
}

std::string decodeCommand(std::string_view text) {
  std::string cut = cutBytes(text, kMaxEncoded);
  // Line breaks inside the encoded text are ignored.
  std::string clean;
  for (char c : cut)
    if (c != '\r' && c != '\n') clean.push_back(c);
  auto bytes = codec::Base64Decode(clean);
  // A second try removes the padding and decodes in the raw form, which accepts text whose
  // trailing equals signs are missing or wrong in number.
  if (!bytes) {
    std::string_view bare = clean;
    while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
    bytes = codec::Base64Decode(bare, codec::Base64Form::kRaw);
  }
  // If neither form decodes, the encoded text itself is returned, so the target still shows what
  // was passed.
  if (!bytes) return cut;
  // PowerShell expects the decoded bytes of an encoded command to be UTF-16 in little-endian
  // order.
  return utf::FromUtf16LE(*bytes);
}

}  // namespace veq::hosted
