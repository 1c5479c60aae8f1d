// Hidden commands run inside the person's session: the notify helper and the strict publisher
// check.
#include <cstdio>
#include <thread>

#include "cli/cli11.h"
#include <fmt/format.h>

#include "alerts/alerts.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "notify/helper.h"
#include "paths/paths.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "provenance/provenance.h"
#include "ui/text.h"
#include "ui/theme.h"

namespace veq::cli::detail {
namespace {

// At most `most` bytes of standard input: one more is never read.
std::string readInput(std::size_t most) {
  std::string out;
  char buf[65536];
  while (out.size() < most) {
    const std::size_t want = std::min(sizeof buf, most - out.size());
    const std::size_t n = std::fread(buf, 1, want, stdin);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// The program the popup's answers run: the installed one, else this one.
std::string answerProgram() {
  const std::string installed = paths::InstalledCLI();
  if (platform::Exists(installed)) return installed;
  auto self = platform::ExecutablePath();
  return self ? *self : installed;
}

}  // namespace

std::function<Status()> notifyCmd(CLI::App& cmd, Run&) {
  auto id = std::make_shared<std::vector<std::string>>();
  auto demo = std::make_shared<bool>(false);
  cmd.add_option("alert-id", *id)->expected(0, 1);
  cmd.add_flag("--demo", *demo, "show a sample alert (nothing is installed or changed)");
  return [id, demo]() -> Status {
    if (*demo) {
      notify::Demo(Now());
      // The popup may come up elsewhere (another session, a minimised console): say it went out.
      fmt::print("{}\n", ui::WrapHanging("✓ Showed a sample alert: a notification and the popup a frozen program "
                                          "gets. Nothing was installed or changed.",
                                          ui::Width()));
      return {};
    }
    notify::Envelope e;
    if (!id->empty()) {
      auto a = alerts::Load(id->front());
      if (!a) return Fail(a.error());
      e.Alert = std::move(*a);
    } else {
      auto decoded = notify::Decode(readInput(notify::kEnvelopeLimit));
      if (!decoded) return Fail(std::string(notify::kUsage));
      e = std::move(*decoded);
    }
    return notify::Show(e, answerProgram(), [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
  };
}

std::function<Status()> signedByMicrosoftCmd(CLI::App& cmd, Run&) {
  auto file = std::make_shared<std::string>();
  cmd.add_option("file", *file)->required();
  return [file]() -> Status {
    if (auto s = provenance::VerifyMicrosoft(*file); !s)
      return Fail(s.error().Wrap(fmt::format("{} isn't signed by Microsoft", *file)));
    fmt::print("signed by Microsoft\n");
    return {};
  };
}

}  // namespace veq::cli::detail
