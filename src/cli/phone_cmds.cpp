// `veq phone …` and `veq canary …`: how an alert leaves the PC. Settings with secrets come as
// JSON on standard input; no output, detail or log line shows a secret.
#include "cli/phone_cmds.h"

#include <algorithm>
#include <cstdio>

#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fmtx.h"
#include "base/jsonx_strict.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "config/fields.h"
#include "install/options.h"
#include "notify/phone.h"
#include "platform/console.h"
#include "razariraz/engage.h"
#include "ui/theme.h"

namespace veq::cli::detail {

// Carries out the phone and canary commands. phoneCmd and canaryCmd register the options and
// return a function that picks the handler once the command line is parsed. A handler that changes
// something checks for administrator rights, loads the config and the secrets, has them saved and
// then calls reload, so that the service finds the new settings in place. Settings given as JSON
// first pass through readStdin and decode. The terminal check, the clock, the test after a save
// and the token maker are reached through setupOps, which a Run can replace.
template <class V>
void VisitFields(V& v, CanaryAddress& r) {
  v("email", r.Email);
}

namespace {

// Pasted into a shell as it stands: the JSON in single quotes.
constexpr std::string_view kPhoneExample = R"(echo '{"kind":"ntfy","ntfy":{"topic":"my-pc-alerts-7f3a"}}' | veq phone set)";
// Also the example canaryOn gives when standard input is a terminal: there it points to the form
// that needs no JSON.
constexpr std::string_view kCanaryExample = "veq canary on --email you@example.com";

// Stops at the end of the input or at limit bytes, and reaching the limit is no error here. A
// caller that must notice longer input asks for one byte more than it accepts, as readStdin does.
Result<std::string> readAllStdin(std::size_t limit) {
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    // Never asks for more than is left: with a limit of 10000 the reads are of 8192 and 1808
    // bytes.
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const std::size_t n = std::fread(buf, 1, want, stdin);
    out.append(buf, n);
    // fread returns less than asked only at the end of the input or on an error, and ferror tells
    // which.
    if (n < want) {
      if (std::ferror(stdin)) return Fail("reading standard input failed");
      break;
    }
  }
  return out;
}

// Where the first JSON value of the text ends: after its closing bracket, or at the first blank
// after a bare value. The whole text when it never closes (the decoder then says why).
std::size_t firstValueEnd(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  // Nothing but blanks: the whole text goes to the decoder, which then has no value to read.
  if (i == t.size()) return i;
  if (t[i] != '{' && t[i] != '[') {
    if (t[i] == '"') {
      for (++i; i < t.size(); ++i) {
        // Steps over the escaped character, so that the quote in \" doesn't end the string.
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
      }
      return t.size();
    }
    // A bare value also ends at a bracket or a quote: in `1{}` the value is `1`, and decode then
    // reports the rest as a second set.
    while (i < t.size() && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' && t[i] != '\r' && t[i] != '{' && t[i] != '[' &&
           t[i] != '"')
      ++i;
    return i;
  }
  // Only the depth is counted, not whether a bracket closes its own kind; that is left to the
  // decoder. Brackets within strings don't count: `{"a":"}"} x` ends after the second `}`, at 9.
  int depth = 0;
  bool inString = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return t.size();
}

// The decoder's words without the text it last read: that may be part of a secret.
std::string readerWords(const Error& e) {
  std::string m = e.message();
  // Everything from the mark on is cut, so whatever the decoder says after the quoted text goes
  // too.
  if (auto pos = m.find("; last read:"); pos != std::string::npos) m.erase(pos);
  return m;
}

// Reads exactly one JSON value into T. The text is split at firstValueEnd so that a second
// document after a good first one gets its own message: `{"email":"a"} {"email":"b"}` decodes the
// first part and then fails on the rest. The target is assigned last, so it keeps its old value on
// every failure.
template <class T>
Status decode(std::string_view bytes, T& into) {
  if (bytes.size() > kStdinLimit) return Fail("too much on standard input");
  const std::size_t end = firstValueEnd(bytes);
  T got{};
  if (auto st = jsonx::UnmarshalStrict(bytes.substr(0, end), got); !st)
    return Fail(exitf("standard input isn't the settings this takes: {}", readerWords(st.error())));
  if (!str::TrimSpace(bytes.substr(end)).empty()) return Fail("standard input has more than one set of settings");
  into = std::move(got);
  return {};
}

template <class T>
Status readStdin(const Run& run, T& into, std::string_view example) {
  const auto& ops = setupOps(run);
  // Without this the command would sit waiting for someone to type JSON.
  if (ops.stdinTerminal())
    return Fail(exitf("this reads its settings as JSON on standard input, e.g.\n  {}", example));
  // One byte over the limit lets decode tell input that just fits from input that is too long,
  // which would otherwise be cut and reported as broken JSON.
  auto bytes = ops.readStdin(kStdinLimit + 1);
  if (!bytes) return Fail(bytes.error());
  return decode(*bytes, into);
}

std::string ok() { return ui::OKStyle.Render("✓"); }
std::string bang() { return ui::WarnStyle.Render("!"); }

// Compares exactly. phoneTier lower-cases its word first, while phoneSet passes minTier as it came
// in the JSON.
bool knownTier(std::string_view t) {
  return t == config::TierInfo || t == config::TierWarn || t == config::TierCritical;
}

// The checks and tidying of the document, then the merge with the stored secrets, the save, the
// signal and the test.
Status phoneSet(Run& run, bool test, config::PhoneSetting in) {
  // Tidied before the checks and the comparison with the stored settings, so blanks or one closing
  // slash don't make the same settings look new. An empty server, or just "/", becomes the default
  // one.
  if (in.Kind == "ntfy") {
    std::string server(str::TrimSpace(in.Ntfy.Server));
    if (server.ends_with('/')) server.pop_back();
    in.Ntfy.Server = server.empty() ? std::string(config::DefaultNtfyServer) : server;
  } else if (in.Kind == "email") {
    in.Email.Host = std::string(str::TrimSpace(in.Email.Host));
    in.Email.To = std::string(str::TrimSpace(in.Email.To));
    in.Email.From = std::string(str::TrimSpace(in.Email.From));
  }
  if (!in.Only()) return Fail(exitf("these settings are for {} alerts but hold another kind's too", in.Kind));
  if (!in.MinTier.empty() && !knownTier(in.MinTier)) return Fail("minTier is info, warn or critical");
  // The part that belongs with the secrets. MinTier is not in it and goes to the config further
  // down.
  const config::PhoneConfig typed = in;
  if (auto st = typed.Check(true); !st) return st;
  const auto& answers = answerOps(run);
  auto cfg = answers.loadConfig();
  if (!cfg) return Fail(cfg.error());
  auto sec = config::LoadSecrets();
  if (!sec) return Fail(sec.error());
  // What was typed may lack a secret, so it is checked leniently first. After the stored secrets
  // have filled the gaps the strict check follows, and it comes before the first save: a secret
  // that is neither typed nor stored changes nothing.
  const config::PhoneConfig fresh = typed.KeepSecrets(sec->Phone);
  if (auto st = fresh.Check(false); !st) return st;
  // Must be worked out before the next line overwrites the stored settings.
  const bool same = fresh == sec->Phone;
  sec->Phone = fresh;
  if (auto st = config::SaveSecrets(*sec); !st) return st;
  // A document without minTier leaves the tier as it is, and the config is written only when the
  // tier really changes.
  if (!in.MinTier.empty() && in.MinTier != cfg->PhoneMinTier) {
    cfg->PhoneMinTier = in.MinTier;
    if (auto st = answers.saveConfig(*cfg); !st) return st;
  }
  fmt::print("{} Phone alerts: {}{}\n", ok(), fresh.Describe(),
             ui::MutedStyle.Render(" (" + tierWords(cfg->PhoneMinTier) + ")"));
  // setOrderedDetails stores a copy, so the outcome of the test below reaches the result only
  // through the second call at the end.
  nlohmann::ordered_json details = {{"tested", false}};
  run.setOrderedDetails(details);
  // The settings are already saved, so a failed reload is a warning and not the command's result.
  // The test can still go ahead, since sendTest is given the settings directly.
  if (auto st = reload(run); !st)
    fmt::print("{} {}\n", bang(),
               ui::InkStyle.Render("Saved, but the service didn't pick it up yet (" +
                                   notify::hidden(fresh, st.error().message()) + ")."));
  // Unchanged settings send no test, and "tested" then stays false. A test that fails is put in
  // the details and the command still succeeds, because the save did.
  if (test && !same) {
    if (auto st = setupOps(run).sendTest(fresh); !st) {
      const std::string why = notify::hidden(fresh, st.error().message());
      details["testError"] = why;
      fmt::print("{} {}\n", bang(), ui::InkStyle.Render("Saved, but the test didn't get through: " + why));
    } else {
      details["tested"] = true;
      fmt::print("{} Sent a test: check your phone.\n", ok());
    }
  }
  run.setOrderedDetails(details);
  return {};
}

Status phoneSetRun(Run& run, bool noTest) {
  // Checked before standard input is read, so that settings aren't taken in only to be refused.
  if (auto st = requireAdminHere(run); !st) return st;
  config::PhoneSetting in;
  if (auto st = readStdinJSON(run, in, kPhoneExample); !st) return st;
  return phoneSet(run, !noTest, std::move(in));
}

Status phoneOff(Run& run) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  auto cfg = answerOps(run).loadConfig();
  if (!cfg) return Fail(cfg.error());
  auto sec = config::LoadSecrets();
  if (!sec) return Fail(sec.error());
  // Already off counts as success, with nothing saved and no reload.
  if (!sec->Phone.Enabled()) {
    fmt::print("{}\n", ui::MutedStyle.Render("Phone alerts were already off."));
    return {};
  }
  // Clears the stored secrets along with the switch, so a later `veq phone set` has none to fall
  // back on and must give them in full.
  sec->Phone = {};
  if (auto st = config::SaveSecrets(*sec); !st) return st;
  fmt::print("{} Phone alerts off. {}\n", ok(), ui::Hint("Set them up again:", "veq configure"));
  return reload(run);
}

Status phoneTier(Run& run, const std::string& word) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& answers = answerOps(run);
  auto cfg = answers.loadConfig();
  if (!cfg) return Fail(cfg.error());
  // Without a word the command only shows the tier: nothing is saved and no reload follows.
  if (word.empty()) {
    run.setOrderedDetails({{"tier", cfg->PhoneMinTier}});
    fmt::print("Your phone gets {}.  {}\n", ui::TitleStyle.Render(tierWords(cfg->PhoneMinTier)),
               ui::Hint("Change:", "veq phone tier info|warn|critical"));
    return {};
  }
  const std::string tier = str::ToLower(word);
  if (!knownTier(tier))
    return Fail(
        "use `veq phone tier info` (everything this PC shows you), `warn` (suspicious and critical) or `critical`");
  cfg->PhoneMinTier = tier;
  if (auto st = answers.saveConfig(*cfg); !st) return st;
  fmt::print("{} Your phone gets {}\n", ok(), tierWords(tier));
  return reload(run);
}

Status phoneWeekly(Run& run, const std::string& word) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& answers = answerOps(run);
  auto cfg = answers.loadConfig();
  if (!cfg) return Fail(cfg.error());
  if (word.empty()) {
    run.setDetails({{"on", cfg->WeeklySummary}});
    fmt::print("The weekly summary is {}.  {}\n", ui::TitleStyle.Render(cfg->WeeklySummary ? "on" : "off"),
               ui::Hint("Change:", "veq phone weekly on|off"));
    return {};
  }
  const std::string w = str::ToLower(word);
  if (w != "on" && w != "off") return Fail("use `veq phone weekly on` or `off`");
  const bool on = w == "on";
  // Only switching on needs phone alerts; switching off works without them. Secrets that can't be
  // read count as not set up.
  if (on) {
    auto sec = config::LoadSecrets();
    if (!sec || !sec->Phone.Enabled())
      return Fail(
          "phone alerts aren't set up: set them up first (veq phone set, or the app's Settings), then switch the "
          "weekly summary on");
  }
  // WeeklySince moves only on a real change, so repeating "on" doesn't start the count anew.
  // Switching off clears it.
  if (on != cfg->WeeklySummary) {
    cfg->WeeklySummary = on;
    cfg->WeeklySince = on ? setupOps(run).now() : Time{};
    if (auto st = answers.saveConfig(*cfg); !st) return st;
  }
  run.setDetails({{"on", on}});
  if (on)
    fmt::print("{} Your phone gets a short summary once a week, on Sunday evening.\n", ok());
  else
    fmt::print("{} No weekly summary.\n", ok());
  return reload(run);
}

Status phoneTest(Run& run) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  auto sec = config::LoadSecrets();
  if (!sec) return Fail(sec.error());
  if (!sec->Phone.Enabled()) return Fail("phone alerts are off; set them up with `veq configure`");
  notify::AddressMap known;
  // The remembered addresses are optional: if the state can't be loaded, the sender starts with an
  // empty cache.
  if (auto st = config::LoadState()) known = st->DialCache;
  notify::Sender sender(sec->Phone, std::make_shared<notify::DialCache>(std::move(known)));
  const notify::Message m{"Vequell test alert", "If you can read this, phone alerts work.", 3};
  // Sent from this process with the saved settings, without asking the service, and given up after
  // 30 seconds.
  if (auto st = sender.Send(platform::HttpContext::WithTimeout(std::chrono::seconds(30)), m); !st)
    return Fail(Error(notify::hidden(sec->Phone, st.error().message())));
  // Reached only when Send reported success; its error goes through notify::hidden because it may
  // contain parts of the settings.
  fmt::print("{} Sent via {}\n", ok(), sec->Phone.Describe());
  return {};
}

Status canaryShow(Run& run) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  auto cfg = answerOps(run).loadConfig();
  if (!cfg) return Fail(cfg.error());
  auto sec = config::LoadSecrets();
  if (!sec) return Fail(sec.error());
  // Whether canary tokens are on is judged by the tokens stored, not by a setting in the config.
  if (sec->Canary.Tokens.empty()) {
    fmt::print("Canary tokens are {}.  {}\n", ui::CriticalStyle.Render("off"),
               ui::Hint("Make them:", std::string(kCanaryExample)));
    return {};
  }
  std::vector<std::string> kinds;
  for (const auto& t : sec->Canary.Tokens) kinds.push_back(t.Kind);
  fmt::print("Canary tokens are {}: {}{}\n", ui::OKStyle.Render("on"), str::Join(kinds, ", "),
             ui::MutedStyle.Render(", emailing " + sec->Canary.Email));
  return {};
}

Status canaryOn(Run& run, const std::string& flagEmail) {
  std::string email = flagEmail;
  // An address on the command line can use the usual way to administrator rights. Without one the
  // address comes from standard input, which calls for the stricter requireAdminHere. An empty
  // `--email` counts as none.
  if (!email.empty()) {
    if (auto e = run.requireAdmin()) return Fail(*e);
  } else {
    if (auto st = requireAdminHere(run); !st) return st;
    CanaryAddress doc;
    if (auto st = readStdinJSON(run, doc, kCanaryExample); !st) return st;
    email = doc.Email;
  }
  email = std::string(str::TrimSpace(email));
  if (!config::ValidEmail(email)) return Fail(exitf("{} isn't an email address", Quote(email)));
  auto cfg = answerOps(run).loadConfig();
  if (!cfg) return Fail(cfg.error());
  auto sec = config::LoadSecrets();
  if (!sec) return Fail(sec.error());
  // Takes the config and the secrets by reference and sees to saving them, which is why no save
  // follows here. made.err is a Status, so `!made.err` means that something failed.
  const auto made = setupOps(run).makeTokens(*cfg, *sec, email);
  // Nothing made and a failure: the address and the switch are saved, but there is nothing to use.
  if (!made.err && made.made == 0) return made.err;
  // Counts all the tokens now stored, not just those made in this run. If some were made before a
  // failure, this line, the warning and the reload all follow, and the command succeeds.
  fmt::print("{} {} canary token(s), alerts go to {}\n", ok(), sec->Canary.Tokens.size(), email);
  if (!made.err) fmt::print("{} {}\n", bang(), ui::InkStyle.Render(made.err.error().message()));
  if (made.made > 0)
    fmt::print("{}\n", ui::MutedStyle.Render("Baits planted from now on carry them (`veq bait remove` and `veq bait "
                                             "add` plant one again)."));
  return reload(run);
}

}  // namespace

// The real operations behind SetupOps. The RazAriraz calls sit inside the lambdas, so building the
// set starts none of them; each looks up its object when it is called.
SetupOps SystemSetupOps() {
  SetupOps o;
  o.stdinTerminal = [] { return platform::StdinIsTerminal(); };
  o.readStdin = readAllStdin;
  o.sendTest = [](const config::PhoneConfig& phone) { return install::SendTest(phone); };
  o.makeTokens = [](config::Config& settings, config::Secrets& secrets, std::string_view email) {
    return install::MakeCanaryTokens(settings, secrets, email);
  };
  o.engaged = [] { return razariraz::SystemDNS().Engaged(); };
  o.disengage = []() -> Status {
    auto r = razariraz::SystemDNS().Disengage();
    // Here err is set when something went wrong, the other way round from the Status in canaryOn,
    // so it is turned into one.
    if (r.err) return Fail(*r.err);
    return {};
  };
  o.conflict = [] { return razariraz::SystemDNS().Conflict(); };
  o.update = [](const platform::HttpContext& ctx, const std::vector<std::string>& categories) {
    return razariraz::Store().Update(ctx, categories, true, nullptr);
  };
  o.now = [] { return Now(); };
  return o;
}

CLI::App* setupSub(CLI::App& parent, std::string name, std::string shortText) {
  auto* c = parent.add_subcommand(std::move(name), std::move(shortText));
  // Options the subcommand doesn't know are passed up to its parent, so shared ones also work
  // after the subcommand's name.
  c->fallthrough();
  // Called without a name, this removes the subcommand's own help flag, which leaves the request
  // to the parent through the fallthrough above.
  c->set_help_flag();
  return c;
}

std::function<Status()> phoneCmd(CLI::App& cmd, Run& run) {
  struct Flags {
    bool noTest = false;
    std::string word;
  };
  // The options write into this object, and the returned function shares it, so it outlives this
  // call. tier and weekly both store their word in f->word, which is read for the subcommand that
  // was parsed.
  auto f = std::make_shared<Flags>();
  auto* set = setupSub(cmd, "set", "Set up phone alerts from JSON on standard input");
  set->add_flag("--no-test", f->noTest, "don't send a test alert");
  const std::string setText =
      "Reads phone alerts' settings as JSON on standard input, saves them and sends a test.\nA secret left out (token, "
      "webhook, keys, password) keeps the one saved now, if phone alerts\nalready go the same way. The guided way is "
      "`veq configure`.";
  // The literals join into one format string, so the braces of the JSON are doubled: `}}}}` prints
  // as `}}`. kPhoneExample goes in as an argument and keeps its single braces.
  set->footer(setText + fmt::format(
                            "\n\nExamples:\n  {}\n  veq phone set < discord.json\n  veq phone set < mail.json\nwhere "
                            "discord.json holds\n  "
                            R"({{"kind":"discord","discord":{{"webhookUrl":"<webhook address>"}}}})"
                            "\nand mail.json\n  "
                            R"({{"kind":"email","minTier":"critical",)"
                            "\n   "
                            R"("email":{{"host":"smtp.example.com","port":587,"username":"<user>",)"
                            "\n   "
                            R"("password":"<password>","to":"you@example.com"}}}})",
                            kPhoneExample));
  auto* off = setupSub(cmd, "off", "No more phone alerts");
  auto* tier = setupSub(cmd, "tier", "Which alerts reach your phone");
  tier->add_option("tier", f->word, "info, warn or critical");
  auto* weekly = setupSub(cmd, "weekly", "A short summary on your phone once a week");
  weekly->add_option("state", f->word, "on or off");
  weekly->footer(
      "Once a week (Sunday evening, or when this PC is next on), one short message to the phone alerts you set\nup: "
      "how many baits are armed, what was caught, what RazAriraz blocked. Counts only: never a file, a\nprogram's name "
      "or a site. It comes whichever alerts you chose to get, since you asked for it. Off unless\nswitched on, and "
      "only with phone alerts set up.");
  auto* test = setupSub(cmd, "test", "Send a test alert to your phone");
  // Extra words after `test` are accepted instead of ending in a parse error.
  test->allow_extras();
  // To be called after parsing, when parsed() has its answer. cmd and run are held by reference
  // and the subcommands by plain pointer, so all of them must outlive this function.
  return [f, &run, &cmd, set, off, tier, weekly, test]() -> Status {
    if (set->parsed()) return phoneSetRun(run, f->noTest);
    if (off->parsed()) return phoneOff(run);
    if (tier->parsed()) return phoneTier(run, f->word);
    if (weekly->parsed()) return phoneWeekly(run, f->word);
    if (test->parsed()) return phoneTest(run);
    // The phone's settings as data when they can be read (the secrets are the administrators').
    auto cfg = answerOps(run).loadConfig();
    auto sec = config::LoadSecrets();
    // No rights are asked for here, and a failed load is no error: the details are left out and
    // the help is printed all the same.
    if (cfg && sec)
      run.setOrderedDetails({{"on", sec->Phone.Enabled()},
                             {"kind", sec->Phone.Kind},
                             {"tier", cfg->PhoneMinTier},
                             {"weekly", cfg->WeeklySummary}});
    fmt::print("{}", commandHelp(cmd, ui::Width()));
    return {};
  };
}

std::function<Status()> canaryCmd(CLI::App& cmd, Run& run) {
  struct Flags {
    std::string word, email;
  };
  auto f = std::make_shared<Flags>();
  cmd.add_option("word", f->word, "on");
  cmd.footer(
      "Canary tokens are fake AWS keys and a link, made with a free outside canary-token service and hidden in\nthe "
      "baits. If a stealer gets away with your files and uses them later, you get an email, even if this\ncomputer "
      "never got the chance to warn you. Your email address is shared with that service.\n\nMake them with `veq "
      "canary on --email you@example.com`, or give the address as JSON on standard input\n({\"email\":\"you@example.com\"}). "
      "Baits planted from then on carry them. Once made, a token can only be\nswitched off at that service.");
  auto* on = setupSub(cmd, "on", "Make canary tokens that email this address");
  on->add_option("--email", f->email,
                 "the address the canary-token service writes to (without it, the address is read as JSON on standard "
                 "input)");
  return [f, &run, on]() -> Status {
    // CLI11 matches subcommand names by case unless told otherwise, so `ON` arrives as the plain
    // word and is recognised here.
    if (on->parsed() || str::ToLower(f->word) == "on") return canaryOn(run, f->email);
    return canaryShow(run);
  };
}

// A set given in the run's options comes first. Otherwise one shared set is built at the first
// call and kept; the caller gets a reference, not a copy.
const SetupOps& setupOps(const Run& run) {
  if (run.opts && run.opts->Setup) return *run.opts->Setup;
  static const SetupOps system = SystemSetupOps();
  return system;
}

// These overloads give code outside this unit the two document types that the templates above
// serve; a new type needs its own pair. decodeStdinJSON works on bytes already read, while
// readStdinJSON also checks the terminal and does the reading.
Status decodeStdinJSON(std::string_view bytes, config::PhoneSetting& into) { return decode(bytes, into); }
Status decodeStdinJSON(std::string_view bytes, CanaryAddress& into) { return decode(bytes, into); }
Status readStdinJSON(const Run& run, config::PhoneSetting& into, std::string_view example) {
  return readStdin(run, into, example);
}
Status readStdinJSON(const Run& run, CanaryAddress& into, std::string_view example) {
  return readStdin(run, into, example);
}

// Only looks at the rights this process has now and fails without them, for commands whose
// settings come on standard input.
Status requireAdminHere(const Run& run) {
  if (elevatedNow(run)) return {};
  return Fail(
      "this needs administrator rights: run it from an administrator terminal (its settings come on standard input, "
      "which can't follow it into a new window)");
}

// Any tier other than info and critical, an empty one included, gets the wording for warn.
std::string tierWords(std::string_view tier) {
  if (tier == config::TierInfo) return "every alert this PC shows you";
  if (tier == config::TierCritical) return "critical alerts only";
  return "suspicious and critical alerts";
}

}  // namespace veq::cli::detail
