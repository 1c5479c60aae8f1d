// Verdicts of the traps beyond bait files: clipboard swaps, miners, chat-client start-up code and
// password prompts. Each verdict is built new from the catch itself.
#include <fmt/format.h>

#include "alerts/texts.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

namespace {

// Everything a catch reports comes from the caught program: shown only through Visible.
std::string vis(std::string_view s) { return alerts::Visible(s); }

// Cleans each entry on its own and keeps order and count, so separators that a caller joins with
// afterwards, such as ", ", are added to text that has already been through Visible.
std::vector<std::string> vis(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(alerts::Visible(s));
  return out;
}

// Shared closing line for mineVerdict. It is added to each of its verdicts, so the owner of a
// deliberate miner finds the way out at the end of the list.
const std::string kMineYourself =
    "mining on purpose? Then this is your own miner, caught by VEQ's miner trap: turn the trap off with `veq "
    "miners off`, then let the program go (answer this alert \"It's mine\", or `veq resume` with its number)";
// Added to both critical outcomes of injectVerdict; the warning there carries its own advice about
// mods instead.
const std::string kDiscordYourself =
    "changing Discord yourself (a mod of your own)? Then answer this alert \"It's mine\", or `veq resume` with its "
    "number";

// Starting point for each verdict below: only the tier is set, and the reasons are appended in the
// order the reader should see them.
classify::Verdict verdict(std::string_view tier) {
  classify::Verdict v;
  v.Tier = std::string(tier);
  return v;
}

}  // namespace

// The tier is critical whatever the catch holds; the fields only choose the wording. Replacement
// decides between two stories, an address swapped for another or an address wiped.
classify::Verdict swapVerdict(const detect::Swap* s) {
  detect::Swap none;
  if (s == nullptr) s = &none;
  auto v = verdict(config::TierCritical);
  if (!s->Replacement.empty())
    v.Reasons.push_back(
        "it replaced the wallet address VEQ put on the clipboard with a different one: that's a clipper, malware "
        "that makes whatever you paste into your wallet send the money to the attacker");
  else
    v.Reasons.push_back(
        "it wiped the wallet address VEQ put on the clipboard the moment it appeared, and did it again each time: a "
        "clipper that tried to swap in its own address");
  if (!s->How.empty()) v.Reasons.push_back("how VEQ knows it was this program: " + vis(s->How));
  if (!s->Replacement.empty()) v.Reasons.push_back("the address it swapped in (the attacker's): " + vis(s->Replacement));
  // Exactly one of the two bait lines is added. They make opposite promises about money sent to
  // the address, so Keyed must match the kind of address that was really put out.
  if (s->Keyed)
    v.Reasons.push_back("the bait address: " + vis(s->Bait) +
                        " (a real one, whose key VEQ holds: anything sent to it isn't lost, see `veq clipboard key`)");
  else
    v.Reasons.push_back("the bait address: " + vis(s->Bait) + " (invalid on purpose: no wallet accepts it)");
  return v;
}

// Names the pool with whatever is known, treating port 0 as unknown. Pool "pool.example" with port
// 3333 gives "pool.example:3333", and without a port just "pool.example". With no pool name, port
// 3333 gives "a mining pool (port 3333)".
std::string MinePlace(const detect::Mine* m) {
  if (m == nullptr) return "a mining pool";
  if (!m->Pool.empty()) return m->Port != 0 ? fmt::format("{}:{}", m->Pool, m->Port) : m->Pool;
  return m->Port != 0 ? fmt::format("a mining pool (port {})", m->Port) : "a mining pool";
}

// Always critical. The order is what happened, then the details the miner gave at login, then the
// pool, then advice. Details that are empty are left out, so a bare catch still reads as whole
// sentences.
classify::Verdict mineVerdict(const detect::Mine* m, std::string_view image, bool windowsProgram) {
  detect::Mine none;
  if (m == nullptr) m = &none;
  auto v = verdict(config::TierCritical);
  // Names the pool without its port, unlike MinePlace, because the pool line further down gives
  // the port.
  std::string place = m->Pool.empty() ? "a mining pool" : "a mining pool (" + vis(m->Pool) + ")";
  v.Reasons.push_back("it tried to mine cryptocurrency on this PC: it connected to " + place +
                      ", which VEQ's miner trap points at a fake one on this PC, and logged in to mine. Hidden miners "
                      "use your PC to make money for someone else");
  // Needs the image as well as the flag, since the sentence begins with the program's file name.
  if (windowsProgram && !image.empty())
    v.Reasons.push_back(vis(procinfo::BaseName(image)) +
                        " is part of Windows, and Windows' own programs never mine: something is running a miner "
                        "inside it (malware does that to hide)");
  if (!m->Wallet.empty()) v.Reasons.push_back("the wallet it mines for: " + vis(m->Wallet));
  if (!m->Agent.empty()) v.Reasons.push_back("the miner says it is: " + vis(m->Agent));
  // "x" is the customary filler password for pools that ignore it, so showing it would tell the
  // reader nothing.
  if (!m->Pass.empty() && m->Pass != "x") v.Reasons.push_back("the password it gave the pool: " + vis(m->Pass));
  // PoolSure separates a pool the miner named from one inferred from a lookup just before. A sure
  // catch with port 3333 and TLS ends in "(port 3333, encrypted)"; the inferred form never
  // mentions encryption.
  if (!m->Pool.empty()) {
    if (m->PoolSure)
      v.Reasons.push_back(
          fmt::format("the pool it asked for: {} (port {}{})", vis(m->Pool), m->Port, m->TLS ? ", encrypted" : ""));
    else
      v.Reasons.push_back(
          fmt::format("the pool it most likely wanted: {}, looked up just before (port {})", vis(m->Pool), m->Port));
  }
  v.Reasons.push_back("whatever started it may still be on this PC and start it again: run a full antivirus scan");
  v.Reasons.push_back(
      "nothing reached the real pool, and VEQ sent nothing anywhere: the pool it reached is VEQ's fake one, on this "
      "PC");
  // Tests the wallet a second time so that this advice lands among the closing steps and not
  // beside the wallet itself.
  if (!m->Wallet.empty())
    v.Reasons.push_back("you can report the wallet to the pool: pools block wallets that malware mines for");
  v.Reasons.push_back(kMineYourself);
  return v;
}

// An empty client counts as Discord, the same fallback injectVerdict uses, so the trap's name and
// the reasons agree.
std::string ClientTrapName(std::string_view client) {
  return (client.empty() ? std::string("Discord") : std::string(client)) + " (the file it starts from)";
}

// A null catch gets the same name as one without a client.
std::string clientTrapName(const detect::Inject* in) { return ClientTrapName(in == nullptr ? "" : in->Client); }

// Three outcomes, tested in this order: the content was hidden (critical), code was written
// (critical), or the file was only made to load something else (warning). Each one returns its own
// verdict, and the first match wins.
classify::Verdict injectVerdict(const detect::Inject* in, std::string_view image, std::string_view file) {
  detect::Inject none;
  if (in == nullptr) in = &none;
  const std::string client = in->Client.empty() ? "Discord" : vis(in->Client);
  std::string program = vis(procinfo::BaseName(image));
  // With no usable file name, "it" keeps the later sentence readable: "what it wrote is kept as
  // evidence".
  if (program.empty() || program == ".") program = "it";
  const std::string fileLine = "the file: " + vis(file);

  // Comes before the Code test: when Hidden is set, the links, the restore result and the evidence
  // are not reported, even if they are filled in.
  if (!in->Hidden.empty()) {
    auto v = verdict(config::TierCritical);
    v.Reasons = {"it wrote into " + client + "'s startup file, and then " + vis(in->Hidden) +
                     ", so that VEQ can't look at what it wrote: Discord never does that, a stealer hiding the code "
                     "it put there does",
                 "reinstall " + client +
                     " before you log in to it again, and change your Discord password from another device; then "
                     "log out all other sessions (User Settings › Devices)",
                 fileLine, kDiscordYourself};
    return v;
  }
  if (in->Code) {
    auto v = verdict(config::TierCritical);
    v.Reasons.push_back("it wrote code of its own into " + client +
                        "'s startup file: that's how stealers keep taking your Discord login, password changes and "
                        "payment details from inside Discord, after they're gone");
    if (!in->Links.empty())
      v.Reasons.push_back("web addresses in what it wrote (where it most likely sends what it takes): " +
                          str::Join(vis(in->Links), ", "));
    // Restored with evidence, restored without it, or not restored with a known problem. When the
    // file was not restored and no problem is given, nothing is said about it.
    if (in->Restored && !in->Evidence.empty())
      v.Reasons.push_back("VEQ put Discord's own file back; what " + program + " wrote is kept as evidence: " +
                          vis(in->Evidence));
    else if (in->Restored)
      v.Reasons.push_back("VEQ put Discord's own file back");
    else if (!in->Problem.empty())
      v.Reasons.push_back("VEQ couldn't put Discord's own file back (" + vis(in->Problem) + "): reinstall " + client +
                          " before you log in to it");
    v.Reasons.push_back(
        "change your Discord password from another device, and log out all other sessions (User Settings › "
        "Devices)");
    v.Reasons.push_back(fileLine);
    v.Reasons.push_back(kDiscordYourself);
    return v;
  }
  // Reached when the catch has neither Hidden nor Code set.
  auto v = verdict(config::TierWarn);
  v.Reasons = {"it changed " + client + "'s startup file to load " + str::Join(vis(in->Loads), ", ") +
                   ", which isn't a Discord mod VEQ knows (BetterDiscord, Vencord and OpenAsar don't touch that file)",
               "if you didn't just install a Discord mod: put Discord's own file back by reinstalling Discord, and "
               "change your Discord password",
               fileLine};
  return v;
}

// passwordTitle compares the first two names letter for letter to tell the cases apart, so a
// change to either must be made there too. A null catch counts as a window, and any other value of
// What as the keychain.
std::string PasswordTrapName(const detect::Password* p) {
  if (p == nullptr || p->What == "window") return "Your Mac's password (a window asking for it)";
  if (p->What == "check") return "Your Mac's password (checked)";
  return "Your keychain";
}

// Sure picks the tier, and together with What the main sentence. The detector's own reasons follow
// it in their given order.
classify::Verdict passwordVerdict(const detect::Password* p) {
  detect::Password none;
  if (p == nullptr) p = &none;
  auto v = verdict(p->Sure ? config::TierCritical : config::TierWarn);
  // The agent's name and NoStop are set together; without an agent both keep their defaults.
  if (!p->Agent.empty()) {
    v.Agent = p->Agent;
    v.NoStop = true;
  }
  // The order of the branches matters: the third takes every sure catch that is neither window nor
  // check, and the last every unsure one that is not a window, including an unsure check. Did has
  // to read on after "it ".
  if (p->Sure && p->What == "window")
    v.Reasons.push_back(
        "this window asking for your password is fake: don't type your password in it. macOS asks for your password "
        "in its own windows, never through osascript; a stealer made this one look like them");
  else if (p->Sure && p->What == "check")
    v.Reasons.push_back("it checked whether a password is your Mac's login password (" + vis(p->Did) +
                        "): stealers do that with what their fake window got, before they open your keychain with "
                        "it. If you typed your password into a window just before this, change it from another "
                        "device");
  else if (p->Sure)
    v.Reasons.push_back("it went for your keychain, where your Mac keeps your passwords: it " + vis(p->Did));
  else if (p->What == "window")
    v.Reasons.push_back(
        "a window asking for your password was opened by a command, not by macOS (macOS asks in its own windows, "
        "never through osascript). Fine if you started it yourself. If it appeared after you opened a download or "
        "pasted something into Terminal, it's fake: don't type your password");
  else
    v.Reasons.push_back("it " + vis(p->Did));
  if (!p->Window.empty())
    v.Reasons.push_back("the same program showed a window asking for your password just before (" + vis(p->Window) +
                        "): this is what it does with what you type");
  for (const auto& r : p->Reasons) v.Reasons.push_back(vis(r));
  // Repeats the first branch's test so that this note comes last, after the detector's reasons.
  if (p->Sure && p->What == "window")
    v.Reasons.push_back(
        "the window stays on the screen while its program is frozen, but nothing you type reaches it; killing the "
        "program closes it");
  return v;
}

// Works from the name of the alert's first bait, not from the catch, so it relies on the names
// PasswordTrapName gives. An alert without baits matches neither name and falls through to the
// general title of its tier.
std::string passwordTitle(const alerts::Alert& a, const classify::Verdict& v) {
  std::string name = a.Baits.empty() ? "" : a.Baits.front().Name;
  bool check = name == "Your Mac's password (checked)";
  bool window = name == "Your Mac's password (a window asking for it)";
  // Affects only the critical window title, which says "frozen" only if the alert records a
  // freeze.
  bool frozen = a.Did(config::ActFreeze);
  if (v.Tier == config::TierCritical) {
    if (window && frozen) return "Fake password window frozen: don't type your password in it";
    if (window) return "Fake password window: don't type your password in it";
    if (check) return "Password stealer caught checking your Mac's password";
    return "Stealer caught going for your keychain";
  }
  // Below critical, a check and a keychain catch share one title: a program named "tool" gives
  // "tool used your password".
  if (window) return "A command opened a window asking for your password";
  return vis(a.ExeName()) + " used your password";
}

}  // namespace veq::engine
