// The veq command's entry: the scan of the global switches, the command tree, the JSON output
// mode and elevation by relaunch.
//   cli::Options opts{.Version = buildinfo::Current().Version, .RunService = ...};
//   return cli::Execute(argv, opts);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace veq::undo {
class System;
}
namespace veq::platform {
class Terminal;
}
namespace veq::config {
struct UserInfo;
}

namespace veq::cli {
namespace detail {
struct AnswerOps;
struct IocOps;
struct SelfTestOps;
struct SetupOps;
}

inline constexpr std::string_view kTagline = "A tripwire that catches programs stealing your passwords";
// The captured output kept in JSON mode.
inline constexpr std::size_t kCaptureLimit = 4 * 1024 * 1024;

// The success value of a command that went on in an elevated copy of itself.
Error errContinuedElevated();

// A command's failure sentence.
template <class... Args>
Error exitf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

class Run;

// Makes one new file as the person, never over an existing one (kFileExists when the name is taken).
using CreateNewFile =
    std::function<Status(const std::string& path, std::string_view bytes, const config::UserInfo& person)>;

// The outside pieces a run calls; main fills them, tests replace them.
struct Options {
  std::string Version = "dev";
  // The service entry (`service run [--console]`).
  std::function<Status(bool console)> RunService;
  // The status dashboard, printed once or live.
  std::function<Status(Run& run, bool once)> Dashboard;
  // Whether the system is installed: the settings load (its error when not).
  std::function<Status()> LoadSettings;
  // Extra commands of the program (name, description, run), hidden unless given a group of the
  // root's help ("machine": the machine it runs on).
  struct Extra {
    std::string name, description;
    std::function<Status(Run& run)> run;
    std::string group{};
  };
  std::vector<Extra> Extras;
  // The elevated relaunch (executable, argument line, folder, show); the copy's exit code, none
  // when no process was had. Unset: the platform's.
  std::function<Result<std::optional<std::uint32_t>>(const std::string& exe, const std::string& params,
                                                     const std::string& dir, int show)>
      Elevate;
  // Whether this process is elevated. Unset: the platform's token.
  std::function<bool()> Elevated;
  // Whether standard output is a terminal (questions are asked only there). Unset: the platform's.
  std::function<bool()> Terminal;
  // One line typed by the person; none at the end of the input. Unset: standard input.
  std::function<std::optional<std::string>()> ReadLine;
  // The console the set-up wizard and its questions are answered on. Unset: the process's own.
  platform::Terminal* Console = nullptr;
  // Tells the service its settings changed. Unset: the parameter-change control.
  std::function<Status()> ReloadService;
  // Shadow copies. Unset: the Windows layer.
  undo::System* UndoSystem = nullptr;
  // What the answer, learning and report commands reach outside. Unset: the system's.
  const detail::AnswerOps* Answers = nullptr;
  // What the takedown commands reach outside. Unset: the system's.
  const detail::IocOps* Ioc = nullptr;
  // New files in the person's folders (export-ioc --downloads). Unset: the guarded file layer.
  CreateNewFile CreateNew;
  // What the self-tests reach outside. Unset: the system's.
  const detail::SelfTestOps* SelfTest = nullptr;
  // What the phone, canary and RazAriraz commands reach outside. Unset: the system's.
  const detail::SetupOps* Setup = nullptr;
};

// One run of the command line: its switches and the JSON mode's shared values. Commands get it.
class Run {
 public:
  Run();
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  bool assumeYes = false;         // never ask
  bool jsonMode = false;          // one JSON result line instead of text
  bool noPauseOnSuccess = false;  // the result was seen elsewhere
  std::vector<std::string> args;  // the process's arguments, the program name first
  std::vector<std::string> positionals;  // a hidden command's arguments
  std::vector<std::string> afterDashes;  // the arguments after "--", which no switch reads
  const Options* opts = nullptr;

  // Stores the command's structured result (the last call wins); harmless in text mode.
  void setDetails(const nlohmann::json& value);
  // The same, keeping the order of the value's keys.
  void setOrderedDetails(const nlohmann::ordered_json& value);
  // In JSON mode, prints one progress line at once; in text mode nothing.
  void step(std::string_view text);
  // Starts capturing standard output; the returned function ends it and gives the text.
  std::function<std::string()> captureStdout();
  // Prints the result line (to the saved standard output while a capture runs).
  void printJSON(const std::optional<Error>& err, std::string_view captured);

  // Returns none when elevated; otherwise relaunches elevated and returns errContinuedElevated,
  // or an error (at once when assumeYes is set).
  std::optional<Error> requireAdmin();
  std::optional<Error> requireAdminQuietly(std::string_view title);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared;
  std::optional<Error> relaunchElevated(int show, bool pause);
};

// Runs one command line (args[0] is the program) and gives the exit code: 0 on success (also
// after an elevated relaunch), 1 on any failure.
int Execute(const std::vector<std::string>& args, const Options& opts);

// ---- JSON mode text ----

// The captured output made plain: escapes, status marks, pause prompts and banner lines gone.
std::string plainMessage(std::string_view text);
// A line whose first word is made of the banner's block letters only.
bool banner(std::string_view line);

// ---- relaunch ----

// The argument line of an elevated copy: args without the program and "--elevated-pause", each
// quoted, with "--elevated-pause" last when pause is set.
std::string ArgLine(const std::vector<std::string>& args, bool pause);

}  // namespace veq::cli
