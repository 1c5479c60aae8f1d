/*
 * Holds the fixed names, folders and registry places the rules compare with, and the helpers that
 * bring a path or signer into the form the tables use. File-name sets are lower case and without
 * folders, so look them up through baseName or Has; signer names are lower case with single
 * spaces, as normalizeSigner returns them. An entry in any other form is simply not found. The
 * tables are built during program start, so start-up code in another source file must not rely on
 * them.
 */
#include "classify/tables.h"

#include <cctype>

#include "base/strings.h"
#include "base/winpath.h"

namespace veq::classify {

// Not the same as PassingShells: bash.exe and sh.exe are only here, and conhost.exe is only there.
const NameSet Shells = {"cmd.exe", "powershell.exe", "pwsh.exe", "bash.exe", "sh.exe"};

const NameSet Consoles = {"conhost.exe", "openconsole.exe"};

const NameSet ServiceHosts = {"svchost.exe", "services.exe",  "taskhostw.exe", "taskeng.exe",
                              "wmiprvse.exe", "wininit.exe",  "winlogon.exe",  "smss.exe",
                              "lsass.exe",   "runtimebroker.exe"};

// Also holds explorer.exe and both names from Consoles, so a hit doesn't by itself mean a terminal
// window.
const NameSet Terminals = {"windowsterminal.exe", "openconsole.exe", "conhost.exe", "explorer.exe"};

const NameSet ChangerTools = {"cmd.exe",     "conhost.exe", "powershell.exe", "pwsh.exe",
                              "powershell_ise.exe", "reg.exe", "wmic.exe",    "cscript.exe",
                              "wscript.exe", "mshta.exe"};

// Just the name half of the test. ProtectedProcess expects each of these in System32, apart from
// explorer.exe and msmpeng.exe, so a program that lives elsewhere needs a branch of its own there.
const NameSet ProtectedNames = {"csrss.exe",   "lsass.exe",       "wininit.exe", "winlogon.exe",
                                "services.exe", "smss.exe",       "svchost.exe", "explorer.exe",
                                "dwm.exe",     "msmpeng.exe",     "fontdrvhost.exe", "lsaiso.exe",
                                "sihost.exe",  "ctfmon.exe",      "audiodg.exe"};

// These have no image path, so the whole name is looked up after folding its case.
const NameSet PseudoProcesses = {"system", "registry", "memory compression", "secure system"};

// Names added here get an informational verdict from byLocation when signed by Microsoft in the
// Windows folder, even where other Windows programs get a warning.
const NameSet PreviewHosts = {"prevhost.exe"};

// A name added here makes byLauncher look past that program to whatever started it, provided it
// runs from the Windows folder or Program Files.
const NameSet PassingShells = {"cmd.exe", "conhost.exe", "powershell.exe", "pwsh.exe"};

// Narrower than Runtimes: scriptLauncher reads a script only from the command lines of these two.
const NameSet PythonExes = {"python.exe", "pythonw.exe"};

// Each row gives the display name, the signer in normalized form, the lower-case file names, the
// product names and a flag. The first two rows share a signer and claude.exe, so only the product
// name tells "Claude Code" from "Claude". Codex lists no product name.
const std::vector<winAgent> CodingAgents = {
    {"Claude Code", "anthropic, pbc", {"claude.exe"}, {"Claude Code"}, true},
    {"Claude", "anthropic, pbc", {"claude.exe"}, {"Claude"}, false},
    {"Codex", "openai opco, llc", {"codex.exe"}, {}, true},
    {"VS Code", "microsoft corporation", {"code.exe", "code - insiders.exe"},
     {"Visual Studio Code", "Visual Studio Code - Insiders"}, false},
    {"Cursor", "anysphere, inc.", {"cursor.exe"}, {"Cursor"}, false},
    {"Windsurf", "exafunction, inc.", {"devin.exe", "windsurf.exe"}, {"Devin", "Windsurf"}, false},
    {"Antigravity", "google llc", {"antigravity.exe", "antigravity ide.exe"},
     {"Antigravity", "Antigravity IDE"}, false},
    {"T3 Code", "t3 tools inc", {"t3 code (beta).exe", "t3 code.exe"}, {"T3 Code (Beta)", "T3 Code"}, false},
    {"Zed", "zed industries inc", {"zed.exe"}, {"Zed"}, false},
};

namespace {
// Collects the file names of all rows; the set keeps claude.exe once although two rows list it.
NameSet agentExes() {
  NameSet s;
  for (const auto& a : CodingAgents)
    for (const auto& e : a.exes) s.insert(e);
  return s;
}
}  // namespace

// Defined after CodingAgents: both live in this file, so they are built in this order.
const NameSet AgentExes = agentExes();

// Each of these names is in AbusedTools as well. The lists are separate, so a name added here
// doesn't reach ScriptHost unless it is added there too.
const NameSet LOLBins = {
    "wscript.exe",   "cscript.exe",      "mshta.exe",      "rundll32.exe",       "regsvr32.exe",
    "msbuild.exe",   "installutil.exe",  "regasm.exe",     "regsvcs.exe",        "certutil.exe",
    "bitsadmin.exe", "cmstp.exe",        "wmic.exe",       "msxsl.exe",          "hh.exe",
    "pcalua.exe",    "scriptrunner.exe", "msdt.exe",       "mavinject.exe",      "applaunch.exe",
    "vbc.exe",       "csc.exe",          "jsc.exe",        "aspnet_compiler.exe", "addinprocess.exe",
    "addinprocess32.exe", "addinutil.exe", "cvtres.exe",   "caspol.exe",         "ilasm.exe",
    "ieexec.exe",    "wsl.exe",          "forfiles.exe"};

// Tools that come with Windows or are common on it and can run, fetch, copy or pack things for
// someone else. ScriptHost answers true for every name here, including plain tools such as
// tar.exe. The extension is part of the comparison, which is why more.com is written out.
const NameSet AbusedTools = {
    "powershell.exe", "powershell_ise.exe", "pwsh.exe",         "cmd.exe",        "wscript.exe",
    "cscript.exe",    "mshta.exe",          "rundll32.exe",     "regsvr32.exe",   "msbuild.exe",
    "installutil.exe", "regasm.exe",        "regsvcs.exe",      "certutil.exe",   "bitsadmin.exe",
    "curl.exe",       "tar.exe",            "forfiles.exe",     "cmstp.exe",      "wmic.exe",
    "xcopy.exe",      "robocopy.exe",       "findstr.exe",      "msxsl.exe",      "hh.exe",
    "pcalua.exe",     "scriptrunner.exe",   "msdt.exe",         "esentutl.exe",   "expand.exe",
    "makecab.exe",    "extrac32.exe",       "replace.exe",      "print.exe",      "diantz.exe",
    "certreq.exe",    "clip.exe",           "sort.exe",         "ftp.exe",        "scp.exe",
    "sftp.exe",       "ssh.exe",            "wsl.exe",          "bash.exe",       "more.com",
    "choice.exe",     "mavinject.exe",      "applaunch.exe",    "vbc.exe",        "csc.exe",
    "jsc.exe",        "aspnet_compiler.exe", "addinprocess.exe", "addinprocess32.exe", "addinutil.exe",
    "cvtres.exe",     "caspol.exe",         "ilasm.exe",        "ieexec.exe"};

// Programs that run code handed to them, so their own signature says nothing about that code. That
// is why passesOn steps over a validly signed one and byLauncher goes on to what started it.
const NameSet Runtimes = {
    "python.exe",   "pythonw.exe",    "py.exe",         "pyw.exe",           "node.exe",
    "java.exe",     "javaw.exe",      "ruby.exe",       "rubyw.exe",         "perl.exe",
    "php.exe",      "bun.exe",        "deno.exe",       "autoit3.exe",       "autohotkey.exe",
    "autohotkey64.exe", "autohotkeyu64.exe", "dotnet.exe", "lua.exe",        "tclsh.exe",
    "wish.exe",     "autoit3_x64.exe", "luajit.exe",    "electron.exe",      "nw.exe"};

// Maps a signer to the name shown to the person. SecurityVendor needs the exact key, so each legal
// name and spelling has its own row: "malwarebytes inc" and "malwarebytes inc." are two keys for
// one vendor.
const std::unordered_map<std::string, std::string> SecurityVendors = {
    {"eset, spol. s r.o.", "ESET"},
    {"eset spol. s r.o.", "ESET"},
    {"ao kaspersky lab", "Kaspersky"},
    {"kaspersky lab jsc", "Kaspersky"},
    {"kaspersky lab", "Kaspersky"},
    {"bitdefender srl", "Bitdefender"},
    {"bitdefender s.r.l.", "Bitdefender"},
    {"avast software s.r.o.", "Avast"},
    {"avg technologies usa, llc", "AVG"},
    {"avg technologies cz, s.r.o.", "AVG"},
    {"gen digital inc.", "Gen Digital (Norton, Avast, AVG)"},
    {"nortonlifelock inc.", "Norton"},
    {"nortonlifelock inc", "Norton"},
    {"symantec corporation", "Symantec"},
    {"mcafee, llc", "McAfee"},
    {"mcafee, inc.", "McAfee"},
    {"sophos ltd", "Sophos"},
    {"sophos limited", "Sophos"},
    {"trend micro, inc.", "Trend Micro"},
    {"trend micro inc.", "Trend Micro"},
    {"malwarebytes inc", "Malwarebytes"},
    {"malwarebytes inc.", "Malwarebytes"},
    {"malwarebytes corporation", "Malwarebytes"},
    {"f-secure corporation", "F-Secure"},
    {"withsecure oyj", "WithSecure"},
    {"panda security s.l.", "Panda Security"},
    {"panda security s.l.u.", "Panda Security"},
    {"g data cyberdefense ag", "G DATA"},
    {"g data software ag", "G DATA"},
    {"emsisoft ltd", "Emsisoft"},
    {"emsisoft gmbh", "Emsisoft"},
    {"crowdstrike, inc.", "CrowdStrike"},
    {"sentinelone inc.", "SentinelOne"},
    {"sentinel labs, inc.", "SentinelOne"},
    {"webroot inc.", "Webroot"},
    {"webroot inc", "Webroot"},
    {"avira operations gmbh & co. kg", "Avira"},
    {"avira operations gmbh", "Avira"},
    {"check point software technologies ltd.", "Check Point"},
    {"palo alto networks", "Palo Alto Networks"},
    {"palo alto networks, inc.", "Palo Alto Networks"},
    {"fortinet technologies (canada) ulc", "Fortinet"},
    {"fortinet inc", "Fortinet"},
    {"comodo security solutions, inc.", "Comodo"},
    {"xcitium, inc.", "Xcitium"},
    {"quick heal technologies limited", "Quick Heal"},
    {"k7 computing pvt ltd", "K7"},
    {"bullguard ltd", "BullGuard"},
    {"vipre security group", "VIPRE"},
    {"trellix, inc.", "Trellix"},
    {"musarubra us llc", "Trellix"},
    {"cylance, inc.", "Cylance"},
    {"carbon black, inc.", "Carbon Black"},
    {"beijing huorong network technology co., ltd.", "Huorong"},
    {"beijing qihu technology co., ltd.", "360"},
    {"heimdal security a/s", "Heimdal"},
    {"acronis international gmbh", "Acronis"},
};

// Windows programs that get administrator rights without a prompt. The first list in a row holds
// ids from HijackPoints, so an id renamed there must be renamed here; cmstp.exe has none. When
// byLauncher meets one of these that is Windows' own among the launchers, the verdict is critical.
const std::unordered_map<std::string, AutoElevator> AutoElevators = {
    {"fodhelper.exe", {{"ms-settings"}, {}, {}}},
    {"computerdefaults.exe", {{"ms-settings"}, {}, {}}},
    {"sdclt.exe", {{"folder", "exefile"}, {"control.exe", "sdclt.exe"}, {"control.exe"}}},
    {"slui.exe", {{"launcher.systemsettings", "exefile"}, {"slui.exe"}, {}}},
    {"changepk.exe", {{"launcher.systemsettings"}, {}, {}}},
    {"eventvwr.exe", {{"mscfile"}, {"mmc.exe"}, {}}},
    {"compmgmtlauncher.exe", {{"mscfile"}, {"mmc.exe"}, {}}},
    {"wsreset.exe", {{"wsreset"}, {}, {}}},
    {"cmstp.exe", {{}, {"cmmon32.exe", "cmdl32.exe", "cmstp.exe"}, {}}},
};

// The keys keep their braces and upper case because bySkipPrompt searches with the text
// surrogateHosts returns. The value is the name shown in the verdict's reason.
const std::unordered_map<std::string, std::string> ElevationCLSIDs = {
    {"{3E5FC7F9-9A51-4367-9063-A120244FBEC7}", "CMSTPLUA"},
    {"{D2E7041B-2927-42FB-8E9F-7CE93B6DC937}", "ColorDataProxy"},
    {"{6571503D-D0FB-4D98-BBC3-1FBB2B3F344E}", "FwCplLua"},
    {"{BD54C901-076B-434E-B6C7-17C531F4AB41}", "EditionUpgradeManager"},
    {"{E9495B87-D950-4AB5-87A5-FF6D70BF3E90}", "SecurityCenter"},
};

// Places in the person's own part of the registry that redirect what an elevated Windows program
// starts. They work because a person's class entries take precedence over the machine's and can be
// written without administrator rights. With the first flag true the key lies below
// Software\Classes; with it false, a named value of the key matters.
const std::vector<HijackPoint> HijackPoints = {
    {"ms-settings", "ms-settings\\Shell\\Open\\command", true, "", {"fodhelper.exe", "ComputerDefaults.exe"}, false},
    {"launcher.systemsettings", "Launcher.SystemSettings\\Shell\\Open\\command", true, "",
     {"slui.exe", "changepk.exe"}, false},
    {"exefile", "exefile\\shell\\open\\command", true, "", {"sdclt.exe", "slui.exe"}, false},
    {"exefile-runas", "exefile\\shell\\runas\\command", true, "", {"sdclt.exe"}, false},
    {"mscfile", "mscfile\\shell\\open\\command", true, "", {"eventvwr.exe", "CompMgmtLauncher.exe"}, false},
    {"folder", "Folder\\shell\\open\\command", true, "", {"sdclt.exe"}, true},
    {"wsreset", "AppX82a6gwre4fdg3bt635tn5ctqjf8msdd2\\Shell\\open\\command", true, "", {"WSReset.exe"}, false},
    {"windir", "Environment", false, "windir", {"the SilentCleanup task"}, false},
    {"systemroot", "Environment", false, "systemroot", {"Windows' scheduled tasks"}, false},
};

// The "mscfile" row reads "HKCU\Software\Classes\mscfile\shell\open\command", and the "windir" row
// reads "HKCU\Environment (windir)".
std::string HijackPoint::Where() const {
  if (Classes) return "HKCU\\Software\\Classes\\" + Key;
  return "HKCU\\" + Key + " (" + Value + ")";
}

// These need Env::expand before Glob, and the names between percent signs must be spelled exactly
// as expand knows them. The single "*" covers one folder level, the version folder, so a file one
// folder deeper doesn't match.
const std::vector<std::string> BuiltinGlobs = {
    "%ProgramData%\\Microsoft\\Windows Defender\\Platform\\*\\MsMpEng.exe",
    "%ProgramData%\\Microsoft\\Windows Defender\\Platform\\*\\MpDefenderCoreService.exe",
    "%ProgramData%\\Microsoft\\Windows Defender\\Platform\\*\\NisSrv.exe",
    "%ProgramFiles%\\Windows Defender\\MsMpEng.exe",
    "%SystemRoot%\\System32\\SearchProtocolHost.exe",
    "%SystemRoot%\\System32\\SearchIndexer.exe",
    "%SystemRoot%\\System32\\SearchFilterHost.exe",
};

// Plain paths, not patterns: FileManager expands them and compares the whole text, so a "*" here
// would stand for itself.
const std::vector<std::string> FileManagers = {"%SystemRoot%\\explorer.exe"};

// Folders below the Windows folder that Env::locate reports as writable. Without its entry, a file
// named cmd.exe in "Tasks" would count as a Windows shell in passesOn, which goes by name and
// place.
const std::vector<std::string> WritableWinDirs = {
    "Temp",
    "Tasks",
    "Tracing",
    "Registration\\CRMLog",
    "System32\\FxsTmp",
    "System32\\com\\dmp",
    "System32\\Microsoft\\Crypto\\RSA\\MachineKeys",
    "System32\\spool\\PRINTERS",
    "System32\\spool\\SERVERS",
    "System32\\spool\\drivers\\color",
    "System32\\Tasks",
    "System32\\Tasks_Migrated",
    "SysWOW64\\FxsTmp",
    "SysWOW64\\com\\dmp",
    "SysWOW64\\Tasks",
};

// Searched from the top, so the first fragment found gives the label. The backslashes at both ends
// make it match a whole folder name: "\mydesktop\" doesn't contain "\desktop\".
const std::vector<DroppedFolder> DroppedFolders = {
    {"\\desktop\\", "Desktop"},
    {"\\downloads\\", "Downloads folder"},
    {"\\appdata\\local\\temp\\", "Temp folder"},
    {"\\windows\\temp\\", "Temp folder"},
};

// Folders of package managers and Unix-style tools. passesOn steps over a program in one of them
// whatever its name, so keep the fragments long enough not to fit unrelated folders.
const std::vector<std::string> ShimFolders = {
    "\\scoop\\shims\\", "\\chocolatey\\bin\\", "\\volta\\bin\\",   "\\mise\\shims\\",  "\\git\\usr\\bin\\",
    "\\git\\bin\\",     "\\msys64\\usr\\bin\\", "\\cygwin64\\bin\\", "\\cygwin\\bin\\",
};

namespace {
bool sep(char c) { return c == '\\' || c == '/'; }

// Length of a "C:" drive prefix, 0 when there is none.
std::size_t volumeLen(std::string_view p) {
  // The cast matters because isalpha is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  return 0;
}
}  // namespace

// Ignores separators at the end, so "C:\a\b\" gives "b", while "C:\" gives an empty name. The
// result points into the caller's text and is valid only as long as that text is.
std::string_view fileName(std::string_view path) {
  path.remove_prefix(volumeLen(path));
  while (!path.empty() && sep(path.back())) path.remove_suffix(1);
  std::size_t i = path.size();
  while (i > 0 && !sep(path[i - 1])) --i;
  return path.substr(i);
}

// Cuts after the last separator and lets Clean tidy the rest, so "C:\a\b.exe" is first cut to
// "C:\a\". Unlike fileName it doesn't skip a separator at the end: for "C:\a\b\" the folder is b
// itself.
std::string folderOf(std::string_view path) {
  std::size_t vol = volumeLen(path);
  std::size_t i = path.size();
  while (i > vol && !sep(path[i - 1])) --i;  // drop the last element
  return winpath::Clean(path.substr(0, i));
}

std::string baseName(std::string_view path) { return str::FoldCase(fileName(path)); }

bool Has(const NameSet& set, std::string_view path) { return set.contains(baseName(path)); }

// Folds case, drops outer spaces and turns each inner run of spaces or tabs into one space, so
// "Malwarebytes  INC." becomes "malwarebytes inc.". Punctuation stays, which is why the vendor
// table lists names with and without the final dot.
std::string normalizeSigner(std::string_view signer) {
  return str::Join(str::Fields(str::FoldCase(signer)), " ");
}

}  // namespace veq::classify
