// The classifier's fixed vocabulary: program-name sets, the signer-to-vendor table, the
// auto-elevating Windows programs and their hijack points, the coding agents and the folder
// patterns. Everything here is built once at start-up and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace veq::classify {

// A set of lower-case program file names with their extension ("cmd.exe").
using NameSet = std::unordered_set<std::string>;

extern const NameSet Shells;
extern const NameSet Consoles;
extern const NameSet ServiceHosts;
extern const NameSet Terminals;
extern const NameSet ChangerTools;
extern const NameSet ProtectedNames;
extern const NameSet PseudoProcesses;  // bare names without a file, matched whole
extern const NameSet PreviewHosts;
extern const NameSet PassingShells;
extern const NameSet PythonExes;
extern const NameSet AgentExes;
extern const NameSet LOLBins;
extern const NameSet AbusedTools;
extern const NameSet Runtimes;

// Normalised signer name (lower case, single blanks) to the vendor name shown to the person.
extern const std::unordered_map<std::string, std::string> SecurityVendors;

// A Windows program that raises itself to administrator without the consent prompt.
struct AutoElevator {
  std::vector<std::string> Via;     // hijack-point ids through which it can be redirected
  std::vector<std::string> Starts;  // programs it starts by itself
  std::vector<std::string> Relays;  // programs through which it passes a redirected command on
};
extern const std::unordered_map<std::string, AutoElevator> AutoElevators;

// COM classes Windows creates elevated without the prompt: class id (upper case, braces) to name.
extern const std::unordered_map<std::string, std::string> ElevationCLSIDs;

// A per-user registry place whose change makes an auto-elevating program run someone's command.
struct HijackPoint {
  std::string ID;
  std::string Key;
  bool Classes = false;
  std::string Value;
  std::vector<std::string> Hosts;
  bool Folder = false;

  // The place in words, as shown to the person.
  std::string Where() const;
};
extern const std::vector<HijackPoint> HijackPoints;

// An AI coding tool whose reads of the person's files can be trusted.
struct winAgent {
  std::string name;
  std::string signer;
  std::vector<std::string> exes;
  std::vector<std::string> products;
  bool cli = false;
};
extern const std::vector<winAgent> CodingAgents;

// Folder patterns; %ProgramData%, %ProgramFiles% and %SystemRoot% are expanded by Env::expand.
extern const std::vector<std::string> BuiltinGlobs;
extern const std::vector<std::string> FileManagers;
extern const std::vector<std::string> WritableWinDirs;

struct DroppedFolder {
  std::string fragment;  // lower-case path fragment
  std::string label;     // used in messages
};
extern const std::vector<DroppedFolder> DroppedFolders;
extern const std::vector<std::string> ShimFolders;

// The last element of a path as written ("C:\x\Tool.EXE" -> "Tool.EXE").
std::string_view fileName(std::string_view path);
// The folder part of a path, without the final separator ("C:\x\a.exe" -> "C:\x").
std::string folderOf(std::string_view path);
// The lower-cased last element of a path: how program names are compared.
std::string baseName(std::string_view path);
// Whether the lower-cased base name of path is in the set.
bool Has(const NameSet& set, std::string_view path);
// Lower case, white-space runs reduced to one blank, no blank at either end.
std::string normalizeSigner(std::string_view signer);

}  // namespace veq::classify
