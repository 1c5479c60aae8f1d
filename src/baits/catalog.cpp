/*
 * Builds the fixed list of baits the program knows, with the texts shown for each and the data
 * that ties it to a real app. Build makes the entries with small helpers and passes the finished
 * list to detail::placeEntries; Catalog keeps the result for the life of the program, and ByID
 * searches it. The order of entries carries meaning: Plan judges them in this order, so the fake
 * browsers must come before an entry that needs one of them. The shared tables at the end are
 * likewise made once, on first use, and not changed afterwards.
 */
#include "baits/catalog.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "baits/internal.h"
#include "base/strings.h"

namespace veq::baits {
namespace {

// Words of the BIP-39 English list, in its order: the first 100 beginning with "a", the first 94
// with "b" and the first 64 with "c".
constexpr std::string_view kSeedWords = R"(
abandon ability able about above absent absorb abstract absurd abuse access accident account
accuse achieve acid acoustic acquire across act action actor actress actual adapt add addict
address adjust admit adult advance advice aerobic affair afford afraid again age agent agree
ahead aim air airport aisle alarm album alcohol alert alien all alley allow almost alone alpha
already also alter always amateur amazing among amount amused analyst anchor ancient anger angle
angry animal ankle announce annual another answer antenna antique anxiety any apart apology
appear apple approve april arch arctic area arena argue arm armed armor army around arrange
arrest baby bachelor bacon badge bag balance balcony ball bamboo banana banner bar barely
bargain barrel base basic basket battle beach bean beauty because become beef before begin
behave behind believe below belt bench benefit best betray better between beyond bicycle bid
bike bind biology bird birth bitter black blade blame blanket blast bleak bless blind blood
blossom blouse blue blur blush board boat body boil bomb bone bonus book boost border boring
borrow boss bottom bounce box boy bracket brain brand brass brave bread breeze brick bridge
brief bright bring brisk broccoli broken bronze cabbage cabin cable cactus cage cake call calm
camera camp can canal cancel candy cannon canoe canvas canyon capable capital captain car carbon
card cargo carpet carry cart case cash casino castle casual cat catalog catch category cattle
caught cause caution cave ceiling celery cement census century cereal certain chair chalk
champion change chaos chapter charge chase chat cheap check cheese chef cherry chest
)";

// Most parameters are strings, so swapping two of them compiles without complaint; keep to the
// order id, category, kind, then name, description, caveat. The callbacks that say where a bait
// goes are not set here.
Spec Entry(std::string id, std::string category, std::string kind, bool def, std::int64_t since, std::string name,
           std::string description, std::string caveat = {}) {
  Spec s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Category = std::move(category);
  s.Kind = std::move(kind);
  s.Description = std::move(description);
  s.Default = def;
  s.Caveat = std::move(caveat);
  s.Since = since;
  return s;
}

// Takes a finished Spec by value and returns it, so it can wrap Entry or ExtraProfile in one
// expression. Installed passes the signer on to decide whether a program found outside Program
// Files is trusted. The program names given in Build are all lower case.
Spec Owned(Spec s, std::vector<std::string> exes, std::string signer, bool sharedSDK = false) {
  s.OwnerExes = std::move(exes);
  s.Signer = std::move(signer);
  s.SharedSDK = sharedSDK;
  return s;
}

// An extra profile placed next to the person's real ones inside a real browser's data folder.
Spec ExtraProfile(std::string id, std::string_view display, std::int64_t since) {
  // One display name fills both texts. Category, kind and the default of being switched on are
  // fixed here, so these entries differ only in id, name and `since`.
  return Entry(std::move(id), "Browsers", "decoy", true, since, fmt::format("extra profile inside your {}", display),
               fmt::format("A fake profile next to your real ones. Stealers take every profile; {} never opens this one.",
                           display));
}

// Runs inside the initialiser of the static in Catalog, so nothing called from here may call
// Catalog or ByID: entering that initialiser again is undefined behaviour.
std::vector<Spec> Build() {
  // Module data that the entries rely on is made first.
  (void)snapshotFiles();
  (void)seedWords();

  // The order of the push_backs is the order that Plan reports and that Categories takes its names
  // from.
  std::vector<Spec> c;
  // For entries of kind "file", Unfit asks that the target folder already exists, as long as the
  // bait isn't planted.
  c.push_back(Entry("home-passwords", "Files", "file", true, 0, "password list in your home folder",
                    "Scripts and dev-tool based stealers sweep the home folder."));
  c.push_back(Entry("documents-passwords", "Files", "file", true, 0, "password list in Documents",
                    "File grabbers sweep Documents for *.txt with names like password/wallet/seed."));
  c.push_back(Entry("desktop-passwords", "Files", "file", true, 0, "password list on the Desktop",
                    "The #1 folder file grabbers look in. You'll see it every day: don't open it."));
  c.push_back(Entry("seed-phrase", "Files", "file", true, 0, "wallet recovery phrase (Documents)",
                    "Crypto stealers grep for 'seed', 'wallet', 'recovery'."));
  c.push_back(Entry("backup-codes", "Files", "file", true, 0, "2FA backup codes (Documents)",
                    "Backup codes bypass 2FA, so stealers grab them."));
  c.push_back(Entry("keepass", "Files", "file", true, 0, "KeePass database (Documents)",
                    "Stealers collect *.kdbx files to crack offline."));
  // The signer matters after planting too: a program found with this signature makes the entry
  // unfit even when its decoy is already there.
  c.push_back(Owned(Entry("brave", "Browsers", "decoy", true, 0, "Brave browser profile",
                          "Fake saved passwords + cookies. Nothing legit reads them if you don't use Brave."),
                    {"brave.exe"}, "Brave Software"));
  c.push_back(Owned(Entry("opera", "Browsers", "decoy", true, 0, "Opera browser profile", "Fake saved passwords + cookies."),
                    {"opera.exe", "launcher.exe"}, "Opera Norway"));
  c.push_back(Owned(Entry("vivaldi", "Browsers", "decoy", true, 0, "Vivaldi browser profile",
                          "Fake saved passwords + cookies."),
                    {"vivaldi.exe"}, "Vivaldi Technologies"));
  c.push_back(Owned(Entry("yandex", "Browsers", "decoy", true, 0, "Yandex browser profile",
                          "Yandex's password store is on every stealer's list."),
                    {"browser.exe"}, "YANDEX"));
  // Off by default, unlike the other whole browser profiles above; the caveat tells the person why
  // they might leave it so.
  c.push_back(Owned(Entry("firefox", "Browsers", "decoy", false, 0, "Firefox profile", "Fake logins.json + key4.db.",
                          "If you install Firefox later it may pick up this fake profile before VEQ retires it."),
                    {"firefox.exe"}, "Mozilla"));
  c.push_back(Owned(ExtraProfile("chrome-profile", "Chrome", 3), {"chrome.exe"}, "Google"));
  c.push_back(Owned(ExtraProfile("edge-profile", "Edge", 3), {"msedge.exe"}, "Microsoft"));
  // Has the same program and signer as the whole fake profile above but suits the opposite case:
  // this one needs the browser in use, the other is refused when the browser's data folder is
  // already there.
  c.push_back(Owned(ExtraProfile("brave-profile", "Brave", 3), {"brave.exe"}, "Brave Software"));
  Spec ff = Owned(ExtraProfile("firefox-profile", "Firefox", 4), {"firefox", "firefox-bin", "firefox-esr", "firefox.exe"},
                  "Mozilla");
  // Replaces the default index name that profilesFile() would give. SnapshotCopies also compares
  // against exactly this name to leave the entry out, so the two must change together.
  ff.Profiles = "profiles.ini";
  ff.ProfileDir = "Profiles";
  c.push_back(std::move(ff));
  Spec mm = Entry("metamask", "Wallets", "decoy", true, 0, "MetaMask wallet (inside a fake browser)",
                  "The most targeted wallet extension. Lives inside one of the fake browser profiles.");
  // Fits when at least one of these fake browsers fits. All three are pushed further up; placed
  // before them, this entry would find no verdicts and be refused every time.
  mm.RequiresAny = hostBrowsers();
  c.push_back(std::move(mm));
  c.push_back(Owned(Entry("exodus", "Wallets", "decoy", true, 0, "Exodus wallet", "Fake seed.seco + passphrase.json."),
                    {"exodus.exe"}, "Exodus Movement"));
  // The list of program names is empty: the program's file name carries its version, so no single
  // fixed name would match it. The signer is still given.
  c.push_back(Owned(Entry("electrum", "Wallets", "decoy", true, 0, "Electrum wallet", "Fake default_wallet file."), {},
                    "Electrum"));
  c.push_back(Owned(Entry("atomic", "Wallets", "decoy", true, 0, "Atomic Wallet", "Fake wallet storage."),
                    {"atomic wallet.exe"}, "Atomic"));
  c.push_back(Owned(Entry("telegram", "Apps", "decoy", true, 0, "Telegram Desktop session",
                          "Stolen tdata = logged-in Telegram account."),
                    {"telegram.exe"}, "Telegram"));
  c.push_back(Owned(Entry("discord", "Apps", "decoy", true, 0, "Discord token store",
                          "Token grabbers read Discord's Local Storage."),
                    {"discord.exe", "update.exe"}, "Discord"));
  // The FTP client is signed in its author's own name.
  c.push_back(Owned(Entry("filezilla", "Apps", "decoy", true, 0, "FileZilla saved servers", "Saved FTP/SFTP logins."),
                    {"filezilla.exe"}, "Tim Kosse"));
  // The only entry of kind "canary", and the only one that passes true for sharedSDK.
  c.push_back(Owned(Entry("aws", "Credentials", "canary", true, 0, "AWS credentials (~/.aws)",
                          "With canary tokens on, these keys email you if anyone ever uses them."),
                    {"aws.exe"}, "Amazon", true));
  c.push_back(Entry("git-credentials", "Credentials", "decoy", true, 4, "saved git passwords (~/.git-credentials)",
                    "Where git keeps passwords in plain text when told to. Git for Windows uses the Credential Manager "
                    "instead; stealers look here anyway."));
  // Off by default, since it goes into a folder the person really uses. Without that folder the
  // entry is refused rather than the folder being made.
  c.push_back(Entry("ssh-backup", "Credentials", "file", false, 0, "Old SSH key backup (~/.ssh)",
                    "Grabbers copy the whole .ssh folder.",
                    "Goes in your real .ssh folder. ssh never reads this file name, but tools that scan .ssh will trip it."));

  // Gets the complete list by reference, so an entry pushed after this call would go without
  // whatever it sets.
  detail::placeEntries(c);
  (void)levelDBFile();
  return c;
}

}  // namespace

std::string Spec::profilesFile() const { return Profiles.empty() ? "Local State" : Profiles; }

const std::vector<Spec>& Catalog() {
  // Built on the first call; C++ makes other threads wait until that is done. References into the
  // list stay valid until the program ends.
  static const std::vector<Spec> catalog = Build();
  return catalog;
}

Lookup ByID(std::string_view id) {
  // An unknown id gives an empty Spec with the flag false, so callers should test the flag first,
  // as SpecFor does.
  for (const Spec& s : Catalog())
    if (s.ID == id) return {s, true};
  return {Spec{}, false};
}

std::string ChooseHost(const std::set<std::string>& chosen) {
  // Walks the ranking in hostBrowsers, not the set: with "brave" and "yandex" chosen the answer is
  // "yandex", although the set holds "brave" first. With none chosen the result is empty.
  for (const std::string& id : hostBrowsers())
    if (chosen.contains(id)) return id;
  return {};
}

const std::vector<std::string>& hostBrowsers() {
  // The order is a ranking for ChooseHost and also the order in which Unfit's message lists the
  // names. Each id must equal one in the catalog, or it can never count as fitting.
  static const std::vector<std::string> v = {"vivaldi", "yandex", "brave"};
  return v;
}

const std::vector<std::string>& seedWords() {
  // The text is cut into words once, on the first call; the strings are copies, and the order is
  // that of the text.
  static const std::vector<std::string> v = str::Fields(kSeedWords);
  return v;
}

const std::set<std::string>& snapshotFiles() {
  // Names must be in lower case: SnapshotCopies folds the file name before looking it up, so
  // "Login Data" is found as "login data" and a mixed-case item here would never match.
  static const std::set<std::string> v = {"preferences",
                                          "secure preferences",
                                          "history",
                                          "favicons",
                                          "top sites",
                                          "bookmarks",
                                          "accountbookmarks",
                                          "google profile picture.png",
                                          "affiliation database",
                                          "login data",
                                          "login data for account",
                                          "web data",
                                          "cookies",
                                          "google profile.ico"};
  return v;
}

const re2::RE2& levelDBFile() {
  // Anchored at both ends and sensitive to case: "000003.log" matches, while "3.log", "000003.LDB"
  // and "000003.log.bak" don't.
  static const re2::RE2 re(R"(^\d{6}\.(log|ldb)$)");
  return re;
}

}  // namespace veq::baits
