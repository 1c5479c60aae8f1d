// The desktop model: where the shell's "open" and Explorer send an address.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/strings.h"
#include "platform/linux/desktop_record.h"
#include "platform/linux/model.h"
#include "platform/linux/process_proc.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/wts.h"

namespace veq::platform {

namespace {

// The address as the record keeps it: scheme and host only. Its path may be the only secret of a
// page served once (the report's), and the record is read by every account of the machine.
std::string withoutPath(std::string_view url) {
  auto scheme = url.find("://");
  auto from = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", from);
  return std::string(url.substr(0, end == std::string_view::npos ? url.size() : end)) + "/";
}

// The token the browser runs with: the caller's own, unless the caller is the system account (an
// elevated copy, here one started through sudo), whose browser would run with every right and
// where every account could see it. Then it is the person's: the one who asked through sudo, else
// the one signed in to the active session.
Result<std::optional<UserToken>> browserToken() {
  if (!CurrentToken().localSystem) return std::optional<UserToken>();
  std::optional<std::uint32_t> session;
  if (const char* u = std::getenv("SUDO_UID"); u && *u) {
    auto uid = codec::ParseNumber<std::uint32_t>(u);
    if (uid && *uid != 0) session = TokenOfUid(*uid).session;
  }
  if (!session)
    for (const auto& s : Sessions())
      if (s.id != 0 && s.userSid && s.state == WtsConnectState::Active) {
        session = s.id;
        break;
      }
  if (!session) return Fail(Error("nobody is signed in to open the browser for", kErrorNoToken));
  auto t = WTSQueryUserToken(*session);
  if (!t) return Fail(t.error().Wrap("the person's browser"));
  return std::optional<UserToken>(std::move(*t));
}

// Starts the browser as the person, not waiting for it. The address reaches it on its standard
// input, never on its command line, which every account of the machine can read.
Status startBrowser(const std::vector<std::string>& argv, std::string_view url) {
  auto token = browserToken();
  if (!token) return Fail(token.error());
  auto in = CreatePipe(0);
  if (!in) return Fail(in.error());
  if (auto st = in->write.Write(std::string(url) + "\n"); !st) return st;
  in->write.Close();
  std::string cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += ' ';
    cmd += codec::QuoteCommandArg(a);
  }
  // The caller's environment (a program of the host needs its search path), with the person's own
  // home and name when the host knows the account.
  std::optional<std::vector<std::string>> env;
  if (*token) {
    env.emplace();
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("USER=") && !v.starts_with("LOGNAME=") && !v.starts_with("SUDO_"))
        env->emplace_back(v);
    }
    const auto uid = static_cast<uid_t>((*token)->native);
    std::vector<char> buf(16384);
    passwd pw{}, *found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
      env->push_back(std::string("HOME=") + pw.pw_dir);
      env->push_back(std::string("USER=") + pw.pw_name);
      env->push_back(std::string("LOGNAME=") + pw.pw_name);
    }
  }
  StartupInfo si;
  si.stdInput = &in->read;
  si.handleList = {&in->read};
  auto p = CreateProcessAsUser(*token ? &**token : nullptr, WinPathOf(argv[0]), cmd, true, kCreateNoWindow, env, "",
                               si);
  if (!p) return Fail(p.error().Wrap("start the browser"));
  return {};
}

Status opened(std::string_view url, std::string_view how) {
  auto session = ProcessIdToSessionId(CurrentProcessId());
  nlohmann::json rec = {{"url", withoutPath(url)}, {"how", how}, {"session", session ? *session : 0}};
  if (auto st = linux_impl::RecordDesktop("opened.jsonl", rec); !st) return st;
  // The browser the model starts, one argument per line (a host file, outside the machine's drives).
  auto browser = linux_impl::ReadSmallFile(MachineRoot() + "/desktop/browser", 64 << 10);
  if (!browser) return {};
  std::vector<std::string> argv;
  for (auto& line : str::Split(*browser, "\n"))
    if (!str::TrimSpace(line).empty()) argv.emplace_back(str::TrimSpace(line));
  if (argv.empty()) return {};
  return startBrowser(argv, url);
}

}  // namespace

Status ShellOpen(std::string_view url) { return opened(url, "open"); }
Status OpenWithExplorer(std::string_view url) { return opened(url, "explorer"); }

}  // namespace veq::platform
