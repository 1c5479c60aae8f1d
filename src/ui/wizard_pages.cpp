// The wizard's pages, in the order they are asked, each hidden by its rule.
#include <fmt/format.h>

#include "base/strings.h"
#include "canary/canary.h"
#include "config/config.h"
#include "config/secrets.h"
#include "razariraz/catalog.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/wizard_model.h"

namespace veq::ui::detail {

namespace {

std::string faint(std::string_view t) { return FaintStyle.Render(t); }

// Tests a trimmed copy, so a field holding just spaces counts as empty. The result is a Status and
// nothing else: text that passes with spaces around it is not altered here.
Status required(std::string_view v) {
  if (str::TrimSpace(v).empty()) return veq::Fail(Error("required"));
  return {};
}

}  // namespace

// settings_ decides between two versions of the page: without stored settings the answers are
// "recommended" or "custom", with them "keep" or "custom". Both write to A.Mode, so code that
// tests the mode has three strings to deal with, and "custom" can come from either version.
Page Wizard::welcome() {
  if (!settings_) {
    const std::string desc =
        "VEQ plants fake passwords, wallets and app data around your PC. Nothing legitimate ever reads them, so when "
        "something does, VEQ freezes it, cuts its internet and tells you, before your real data leaves.\n\n" +
        MutedStyle.Render("Protecting ") + InkStyle.Render(person_.Name) + MutedStyle.Render("  ·  " + person_.Profile);
    return Page(Note().Title("Let's set up your tripwires").Description(noteText(desc)),
                Select()
                    .Title("How would you like to set it up?")
                    .Options({{"Recommended  " + faint(fmt::format("{} baits · Balanced response · a few quick questions",
                                                                    defaultBaits_)),
                               "recommended"},
                              {"Customize    " + faint("pick baits, response, phone alerts and extras"), "custom"}})
                    .Value(&A.Mode));
  }
  const std::string desc = "Vequell is already installed for " + InkStyle.Render(person_.Name) + ".\n" +
                           MutedStyle.Render("Your alerts, trusted programs and planted baits are kept either way.");
  return Page(Note().Title("Change your setup").Description(noteText(desc)),
              Select()
                  .Title("What would you like to do?")
                  .Options({{"Keep my settings  " + faint("repair or upgrade the install, change nothing"), "keep"},
                            {"Change settings   " + faint("baits, response, phone alerts, extras"), "custom"}})
                  .Value(&A.Mode));
}

Page Wizard::baitsPage() {
  // A width of 0 stands for the console's, so the real number is fetched here, because the labels
  // below are cut to fit it. MakeForm follows the same convention.
  const int W = width_ > 0 ? width_ : FormWidth();
  // N becomes the width of the widest name among the available baits. Those left out appear in the
  // description and not in the list, so a long name among them must not widen the column.
  int N = 0;
  for (const auto& a : plan_)
    if (a.Available) N = std::max(N, StringWidth(a.Spec.Name));
  std::vector<Option> options;
  std::vector<std::string> leftOut;
  for (const auto& a : plan_) {
    if (!a.Available) {
      leftOut.push_back(a.Spec.Name + " (" + a.Reason + ")");
      continue;
    }
    std::string label = PadRight(a.Spec.Name, N) + "  ";
    // Spec.Synced is a callable that may be unset, hence the test before the call. Each row gets
    // one remark: a sync note wins over a caveat, and a caveat over the plain description. An
    // empty result means there is no sync note and the next choice applies.
    const std::string synced = a.Spec.Synced ? a.Spec.Synced(person_) : "";
    // The amounts subtracted make all three kinds of row end at the same limit, 7 cells short of
    // W. With W = 80 and N = 20, the name and gap take 22; "syncs · " adds 8 and leaves 43 for
    // text, "opt-in · " adds 9 and leaves 42, and a bare description gets 51. Each comes to 73, so
    // a changed tag or separator needs its number changed too.
    if (!synced.empty())
      label += WarnStyle.Render("syncs") + faint(" · " + Truncate(synced, W - N - 17));
    else if (!a.Spec.Caveat.empty())
      label += WarnStyle.Render("opt-in") + faint(" · " + Truncate(a.Spec.Caveat, W - N - 18));
    else
      label += faint(Truncate(a.Spec.Description, W - N - 9));
    // The id is what the answer stores; padding, colour and truncation affect the label alone.
    options.push_back({label, a.Spec.ID});
  }
  std::string desc = "Every one is fake and harmless. The recommended ones are already ticked.";
  if (!leftOut.empty())
    desc += "\n" + faint("Left out so fake data never gets in the way of your real apps: " + str::Join(leftOut, ", ") + ".");
  // Fourteen rows with the title and a one-line description: twelve options at most.
  const int rows = std::min(static_cast<int>(options.size()), 12);
  // No tick is set on this page, so the ticks the description promises depend on the ids
  // A.Work.Baits already holds when the form is built over it.
  return Page(MultiSelect()
                  .Title("Which baits should VEQ plant?")
                  .Description(desc)
                  .Options(std::move(options))
                  .Rows(rows)
                  .Validate([](const std::vector<std::string>& v) -> Status {
                    if (v.empty()) return veq::Fail(Error("pick at least one bait"));
                    return {};
                  })
                  .Value(&A.Work.Baits));
}

// Builds a validator for the last field of a channel's page. On an earlier field the whole-channel
// check would complain about fields the user has not reached yet, such as the Pushover user key
// while the token is being typed. The returned function keeps a pointer to this wizard.
std::function<Status(std::string_view)> Wizard::phoneOK(std::function<Status(std::string_view)> own) {
  return [this, own = std::move(own)](std::string_view v) -> Status {
    // The field's own check comes first, so its more specific message wins. own may be empty, as
    // for the optional ntfy token, and is then skipped.
    if (own)
      if (auto st = own(v); !st) return st;
    // PhoneProblem gets no argument: it sees the typed text through the wizard's answers and not
    // through v. The form therefore has to have written the field to A before it validates.
    if (auto p = PhoneProblem(); !p.empty()) return veq::Fail(Error(p));
    return {};
  };
}

Page Wizard::presetPage() {
  std::vector<Option> presets;
  std::vector<std::string> ids;
  for (const auto& p : config::Presets()) ids.push_back(p.ID);
  // "custom" is added by hand after the configured presets. The lookup below may find no preset
  // for an id, and the label then falls back to "Custom".
  ids.push_back("custom");
  for (const auto& id : ids) {
    const auto p = config::PresetByID(id);
    const std::string label = p ? p->Label : "Custom";
    // Padding to 22 cells plus two spaces starts the faint text in one column: "Custom" takes 6
    // cells and gets 16 of padding. A label wider than 22 would push its own text out of line.
    presets.push_back({PadRight(label, 22) + "  " + faint(presetShortLine(id)), id});
  }
  return Page(Select()
                  .Title("What should happen when something takes the bait?")
                  .DescriptionFunc([this] {
                    // Read at each call, so the text follows the current answer instead of the one
                    // held when the page was built. Every branch returns a string literal, which
                    // lets the lambda's return type be deduced as const char*; a branch returning
                    // std::string would not compile.
                    const std::string& p = A.Work.Preset;
                    if (p == "alert") return "Tell you, and nothing else. VEQ never touches a process or the network.";
                    if (p == "balanced")
                      return "A critical reader (an unsigned program from Temp or Downloads, a script host, "
                             "anything going through several apps' data) is frozen and cut off from the "
                             "internet; the rest of your PC stays online. Merely suspicious readers just alert "
                             "you.";
                    if (p == "strict")
                      return "Critical readers are frozen and the whole PC is cut off from the network until "
                             "you say so. Suspicious readers are frozen too: expect to confirm a few of your own "
                             "apps at first.";
                    if (p == "custom") return "Choose what happens for suspicious and for critical readers yourself.";
                    // An id without a branch above ends here with no description, so a new preset
                    // needs its own text in this function as well as its entry in the
                    // configuration.
                    return "";
                  })
                  .Options(presets)
                  .Value(&A.Work.Preset));
}

// Both questions offer the same actions but write to separate lists, A.Suspicious and A.Critical.
// Neither has a validator, so ticking nothing is accepted. The shared options are passed as an
// lvalue both times; moving them into the first question would leave the second without choices.
Page Wizard::responsePage() {
  std::vector<Option> actions;
  for (auto a : config::ResponseActions) actions.push_back({config::Describe(a), std::string(a)});
  return Page(MultiSelect()
                  .Title("For SUSPICIOUS readers")
                  .Description("Signed apps in user folders, scripting runtimes, Windows programs.")
                  .Options(actions)
                  .Value(&A.Suspicious),
              MultiSelect()
                  .Title("For CRITICAL readers")
                  .Description("Unsigned programs in Temp/AppData/Downloads, script hosts, anything that sweeps "
                               "several apps' data.")
                  .Options(actions)
                  .Value(&A.Critical));
}

Page Wizard::learningPage() {
  std::vector<Option> learning;
  // Keeping the current setting makes sense only if there is one, so a first install starts the
  // list at "3 days". The answer is text and not a number because "keep" shares the field with the
  // day counts; "0" means no learning period.
  if (settings_) learning.push_back({"Keep the current setting", "keep"});
  learning.insert(learning.end(), {{"3 days " + faint("recommended"), "3"},
                                   {"7 days", "7"},
                                   {"No, respond fully right away", "0"}});
  return Page(Select()
                  .Title("Start in learning mode?")
                  .Description("Critical threats are stopped either way. Learning mode only holds back the "
                               "response to merely suspicious programs for a few days, so your own apps just "
                               "raise an alert you can answer with one click: \"It's mine\".")
                  .Options(learning)
                  .Value(&A.Learning));
}

// The channel, its settings page (one per channel) and which alerts go out.
std::vector<Page> Wizard::phonePages() {
  // Returns six pages in the order of kPhone to kPhoneTier, whatever A.PhoneKind holds now. The
  // channel is chosen after the form is built, so all the channel pages must exist already and are
  // left to the hide rules.
  std::vector<Page> out;
  out.push_back(Page(Select()
                         .Title("Get alerts on your phone too?")
                         .Description("They reach you when you're away, and still get out while the PC is isolated.")
                         .Options({{"Not now", ""},
                                   {"ntfy      " + faint("free app, no account: the easiest"), "ntfy"},
                                   {"Discord   " + faint("a webhook into your server"), "discord"},
                                   {"Pushover  " + faint("if you already use it"), "pushover"},
                                   {"Email     " + faint("through your mail provider's SMTP"), "email"}})
                         .Value(&A.PhoneKind)));
  out.push_back(ntfyPage());
  // A Discord webhook URL contains the token that allows posting, so it is masked like a password.
  // As the page's single field it is also the last one, and so runs the whole-channel check.
  out.push_back(Page(Input()
                         .Title("Discord webhook URL")
                         .Description("Server Settings › Integrations › Webhooks › New Webhook › Copy Webhook URL")
                         .Masked()
                         .Validate(phoneOK(validURL))
                         .Value(&A.DiscordURL)));
  // The token gets just the plain check; the user key, being last, also checks the pair through
  // phoneOK.
  out.push_back(Page(Input().Title("Pushover application token").Masked().Validate(required).Value(&A.PushoverToken),
                     Input().Title("Pushover user key").Masked().Validate(phoneOK(required)).Value(&A.PushoverUser)));
  out.push_back(emailPage());
  // The stored values name the lowest level sent: "warn" covers suspicious and critical alerts,
  // "critical" those alone, and "info" everything.
  out.push_back(Page(Select()
                         .Title("Which alerts should reach your phone?")
                         .Options({{"Suspicious and critical " + faint("recommended"), "warn"},
                                   {"Critical only", "critical"},
                                   {"Everything this PC shows you", "info"}})
                         .Value(&A.PhoneTier)));
  return out;
}

Page Wizard::ntfyPage() {
  const std::string ntfySteps =
      OKStyle.Render("1") + "  Install the free " + InkStyle.Render("ntfy") + " app from the App Store or Google Play.\n" +
      OKStyle.Render("2") + "  Tap " + InkStyle.Render("+") + " and subscribe to the topic below.\n" + OKStyle.Render("3") +
      "  That's it. Setup ends by sending a test, so you'll know it works.";
  return Page(Note().Title("Phone alerts with ntfy").Description(noteText(ntfySteps)),
              Input()
                  .Title("Topic")
                  .Description("Anyone who knows it can read your alerts, so keep it hard to guess.")
                  // Said here, not at the last field of the page where the whole setting is checked.
                  .Validate([](std::string_view v) -> Status {
                    // Checked first so that a blank topic is reported as "required" and not as a
                    // breach of the character rule.
                    if (auto st = required(v); !st) return st;
                    if (!config::ValidNtfyTopic(str::TrimSpace(v)))
                      return veq::Fail(Error("an ntfy topic is 1 to 64 letters, digits, - or _"));
                    return {};
                  })
                  .Value(&A.NtfyTopic),
              Input()
                  .Title("Server")
                  .Validate([](std::string_view v) -> Status {
                    // Tolerates what pasting tends to add: spaces around the address and one
                    // closing slash. The test for empty must precede back(), which is undefined on
                    // an empty view. An empty address still goes to CheckNtfyServer, which decides
                    // about it. The trimming works on a view, so the answer keeps the text as
                    // typed.
                    std::string_view t = str::TrimSpace(v);
                    if (!t.empty() && t.back() == '/') t.remove_suffix(1);
                    return config::CheckNtfyServer(t);
                  })
                  .Value(&A.NtfyServer),
              Input()
                  .Title("Access token")
                  .Description("Only for protected topics on your own server.")
                  .Masked()
                  .Validate(phoneOK(nullptr))
                  .Value(&A.NtfyToken));
}

// Username and password have no check of their own; an objection to the combination can surface at
// the recipient field, which is last and runs phoneOK. The port goes to A.SmtpPort as text, apart
// from the other settings in A.Email.
Page Wizard::emailPage() {
  return Page(Input().Title("SMTP server").Placeholder("smtp.gmail.com").Validate(required).Value(&A.Email.Host),
              Input()
                  .Title("Port")
                  .Description("587 = STARTTLS, 465 = TLS")
                  .Validate([](std::string_view v) -> Status {
                    // Checks the form of the number: one optional sign, then 1 to 9 digits. "587"
                    // and "+587" pass, while "", "+" and "58a" are refused. Nine digits reach
                    // 999999999 at most, which fits a 32-bit int; ten could overflow it.
                    std::string_view s = v;
                    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
                    if (s.empty() || s.size() > 9 || !str::IsDigits(s)) return veq::Fail(Error("a number"));
                    return {};
                  })
                  .Value(&A.SmtpPort),
              Input().Title("Username").Value(&A.Email.Username),
              Input()
                  .Title("Password")
                  .Description("For Gmail and Outlook, an app password.")
                  .Masked()
                  .Value(&A.Email.Password),
              Input().Title("Send alerts to").Validate(phoneOK(validEmail)).Value(&A.Email.To));
}

// Clippers and miners, each when this build has it.
Page Wizard::trapsPage() {
  const std::string clipperText =
      "Clippers swap a crypto wallet address you copy for the attacker's. When you're away from your PC, VEQ puts a "
      "fake address on the clipboard and freezes any program that swaps it. Your clipboard is put back.";
  const std::string minerText =
      "Hidden crypto miners use your PC to make money for someone else. VEQ points the known mining pools at a fake "
      "one on this PC and freezes any program that tries to mine there. Turn it off if you mine on purpose.";
  // Both questions are built first and then moved into the page as the features allow. A question
  // left out does not touch its answer, which in Answers starts as true, so A.Clipper or A.Miner
  // alone does not tell whether the build has the feature.
  Confirm clippers = Confirm()
                         .Title("Detect clippers?")
                         .Description(OKStyle.Render("Recommended.") + " " + clipperText)
                         .Affirmative("Yes, detect them")
                         .Negative("No")
                         .Value(&A.Clipper);
  Confirm miners = Confirm()
                       .Title("Detect hidden crypto miners?")
                       .Description(OKStyle.Render("Recommended, unless you mine crypto on this PC yourself.") + " " +
                                    minerText)
                       .Affirmative("Yes, detect them")
                       .Negative("No")
                       .Value(&A.Miner);
  if (features_.Clipper && features_.Miner) return Page(std::move(clippers), std::move(miners));
  if (features_.Clipper) return Page(std::move(clippers));
  if (features_.Miner) return Page(std::move(miners));
  // With neither feature a bare note still fills the place of kTraps. Without a page here the
  // RazAriraz page would become number 13 instead of 14, and every later page would be hidden or
  // shown by its neighbour's rule.
  return Page(Note().Next());
}

// The DNS filter, canary tokens, Recent files and updates.
std::vector<Page> Wizard::extraPages() {
  // Returns five pages that must stay in the order of kRazAriraz to kUpdates, since pages()
  // numbers them by position.
  std::vector<Page> out;
  std::vector<Option> lists;
  for (const auto& c : razariraz::Categories()) {
    std::string label = c.Name;
    // The word is part of the label and ticks nothing; the ticks belong to A.RazLists, which
    // receives the category ids.
    if (c.Recommended) label += faint("  recommended");
    if (!c.CaveatShort.empty()) label += "  " + faint(c.CaveatShort);
    lists.push_back({label, c.ID});
  }
  out.push_back(Page(MultiSelect()
                         .Title("Block harmful sites with RazAriraz?")
                         .Description("For every app on this PC, RazAriraz blocks the sites on the lists you tick "
                                      "(public lists, updated daily). Space ticks a list; none ticked keeps it off. If "
                                      "VEQ ever stops, your internet works as before.")
                         .Options(lists)
                         .Value(&A.RazLists)));
  // Held as a std::string so that it can be joined to the literals with +. Both sentences below
  // use it, so the service described and the one said to receive the address are the same.
  const std::string site(canary::kHost);
  out.push_back(Page(Confirm()
                         .Title("Add canary tokens?")
                         .Description("VEQ hides fake AWS keys and a tracking link inside your baits, made with the free " +
                                      site +
                                      " service. If a stealer gets away with your files and USES them later, you get an "
                                      "email, even if this PC never got the chance to warn you.\n" +
                                      faint("Your email address is shared with " + site + "."))
                         .Value(&A.Canary)));
  // A page of its own rather than a second field of the canary question, so it has its own number,
  // kCanaryEmail, and can be hidden separately. The validator belongs to this page and does not
  // hold up someone on the question before.
  out.push_back(Page(Input().Title("Email for canary alerts").Validate(validEmail).Value(&A.CanaryEmail)));
  out.push_back(Page(Confirm()
                         .Title("Keep baits out of your Recent files?")
                         .Description("If you open a bait yourself, Windows lists it under Recent files, and apps like "
                                      "Copilot then read it. VEQ removes those shortcuts automatically.")
                         .Value(&A.Recent)));
  out.push_back(Page(Confirm()
                         .Title("Keep Vequell up to date automatically?")
                         .Description("Once a day it checks VEQ's update site and installs a new version, but only if "
                                      "the release is signed with VEQ's release key and the download matches its signed "
                                      "checksum.")
                         .Affirmative("Yes, automatically")
                         .Negative("No, I'll update myself")
                         .Value(&A.AutoUpdate)));
  return out;
}

// The review is produced by a function because the pages are built before the user has answered; a
// string made here would show the starting answers. The title and button wording can be fixed now,
// as they depend on settings_ and not on an answer. Cancel is recorded as false in A.GoAhead.
Page Wizard::readyPage() {
  return Page(Note().Title("Ready").DescriptionFunc([this] { return noteText(Review()); }),
              Confirm()
                  .Title(settings_ ? "Go ahead?" : "Install Vequell?")
                  .Affirmative(settings_ ? "Apply" : "Install")
                  .Negative("Cancel")
                  .Value(&A.GoAhead));
}

// Builds all 19 pages at once, in the order of PageNo: six here, six for the phone, the traps,
// five extras and the review. A page added, dropped or moved needs the same change in the enum,
// because position is the sole link between a page and its rule.
std::vector<Page> Wizard::pages() {
  std::vector<Page> out;
  out.push_back(welcome());
  out.push_back(Page(Confirm()
                         .Title("Plant decoys in the folders that sync to the cloud too?")
                         .Description(syncNote_)
                         .Affirmative("Yes, plant them")
                         .Negative("No, leave those folders out")
                         .Value(&A.Synced)));
  out.push_back(baitsPage());
  out.push_back(presetPage());
  out.push_back(responsePage());
  out.push_back(learningPage());
  for (auto& p : phonePages()) out.push_back(std::move(p));
  out.push_back(trapsPage());
  for (auto& p : extraPages()) out.push_back(std::move(p));
  out.push_back(readyPage());
  // The index starts at 0 and PageNo at 1, so index 0 gets kWelcome and index 18 gets kReview. n
  // is captured by value because i changes as the loop runs. Shown is asked when the form calls
  // the function, so an answer given on an early page can still hide or reveal later ones.
  for (int i = 0; i < static_cast<int>(out.size()); i++)
    out[static_cast<std::size_t>(i)].HideFunc([this, n = i + 1] { return !Shown(n); });
  return out;
}

// The fields point into A and several callbacks hold this, which is why Wizard cannot be copied: a
// copy's form would still be tied to the original's answers.
Form Wizard::MakeForm() {
  Form form(pages());
  form.WithTheme(Theme()).WithKeyMap(WizardKeyMap()).WithShowHelp(true);
  // With 0 the form is left to its own width. A set width must be the one baitsPage used to cut
  // its labels, and both take it from width_.
  if (width_ > 0) form.WithWidth(width_);
  return form;
}

}  // namespace veq::ui::detail
