// What a script host really ran: the host's command line read the way the host reads it (rundll32,
// regsvr32, mshta, wscript/cscript, PowerShell), and the DLL, COM class, add-on, script, document,
// address or inline code it names, with the Windows component it went through.
//
// Only the command line, the registry and (when asked) whether files exist are looked at; a
// target's content is never opened and nothing is fetched.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq::hosted {

// What a script host ran. The alert's stored form carries the same field names.
struct Target {
  std::string Kind{};   // "dll", "url", "com", "cpl", "code", "file", "script"
  std::string Path{};   // file, folder path or address; a DLL not found: the bare name searched for
  std::string Entry{};  // the DLL function named (rundll32 only)
  std::string Via{};    // the Windows component that did the work
  std::string Code{};   // inline code, at most 400 characters plus "…"
  std::string CLSID{};  // the COM class id as written
  bool Remote = false;     // Path is not a file on a local drive letter
  bool Missing = false;    // looked for and not there, or the command names nothing
  bool Unchecked = false;  // existence not checked (no probe was given)
  std::string Skip{};        // why the file was not looked at, in words
  std::string LinkedBefore{};  // an earlier DLL search folder whose candidate could not be opened

  friend bool operator==(const Target&, const Target&) = default;
};

// The probe's answer for a path: the file can be opened for its content, or why not (a skip
// text; empty when it is simply absent).
struct ProbeAnswer {
  bool Exists = false;
  std::string Why{};
};
using ProbeFn = std::function<ProbeAnswer(std::string_view path)>;
// The registered server text of a COM class id, in-process or local (out-of-process).
using ComLookupFn = std::function<std::string(std::string_view clsid, bool local)>;

// What Find resolves names against.
struct Context {
  std::string WindowsDir{};
  std::string AppDir{};  // the host's own folder, where Windows looks first
  std::string WorkDir{};
  std::vector<std::string> SearchDirs{};
  ProbeFn Probe{};    // none: existence is not checked
  ComLookupFn Com{};  // none: COM classes are not looked up
};

inline constexpr std::size_t kMaxCommandLine = 32768;
inline constexpr std::size_t kMaxField = 1024;
inline constexpr std::size_t kMaxCode = 400;
inline constexpr std::size_t kMaxEncoded = 3200;

// The skip text of a registered server that names a variable that could not be expanded.
inline constexpr std::string_view kUnexpanded =
    "it names a folder from the person's own settings that VEQ couldn't work out";

// True when the image's file name is one of the script hosts read here.
bool Host(std::string_view image);

// Resolves against this machine and the person (user SID) what a host ran; the probe is the
// link-safe opener's when asked for.
std::optional<Target> Machine(std::string_view image, std::string_view commandLine, std::string_view workDir,
                              std::string_view userSID, bool probe);

// none when the image is not a host or the command line names no target.
std::optional<Target> Find(std::string_view image, std::string_view commandLine, const Context& ctx);

// The lower-cased scheme of a text ("https", "javascript"), "" when it has none.
std::string scheme(std::string_view text);
// Inline code as kept: white space trimmed, more than 400 characters cut to 400 bytes plus "…".
std::string inlineText(std::string_view text);
// An encoded PowerShell command as text (Base64 of UTF-16LE; the text itself when not Base64).
std::string decodeCommand(std::string_view text);

}  // namespace veq::hosted
