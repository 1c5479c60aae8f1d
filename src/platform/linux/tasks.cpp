// The task scheduler model: definitions as files under C:\Windows\System32\Tasks, and the task
// tool's commands answered here.
#include "platform/tasks.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/account.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/linux/audit_policy.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform {
namespace {

std::string tasksDir() { return MachineRoot() + "/drive_c/Windows/System32/Tasks"; }

// A name is a path of folders and the task, "\\" between them.
Result<std::string> taskFile(std::string_view name) {
  // The leading backslash is optional: "\Veq\Daily" and "Veq\Daily" name the same file.
  if (name.starts_with('\\')) name.remove_prefix(1);
  const auto invalid = [&] { return Fail(Error(fmt::format("the task name {} is not valid", name), 123)); };
  if (name.empty() || name.size() > 238) return invalid();
  std::string file = tasksDir();
  // Each part becomes a component of a host path, so "Veq\Daily" ends in "/Tasks/Veq/Daily".
  // Slashes, "." and ".." are refused because they would lead to another place than the name says;
  // a doubled backslash gives an empty part and is refused too.
  for (const auto& part : str::Split(name, "\\")) {
    if (part.empty() || part.find_first_of("/:*?\"<>|") != std::string::npos || part == "." || part == ".." ||
        part.find('\0') != std::string::npos)
      return invalid();
    file += "/" + part;
  }
  return file;
}

// lstat does not follow links, so a link to a directory does not count as a folder.
bool isFolder(const std::string& file) {
  struct stat st;
  return lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Asked before a task is registered or deleted; reading a definition does not need it.
bool callerIsAdmin() {
  Token t = CurrentToken();
  return t.elevated || t.localSystem;
}

// Reads both stored definitions and the file given with /xml. O_NOFOLLOW makes the open fail when
// the last component of the path is a symbolic link.
Result<std::string> readHost(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(linux_impl::OsError("open", path));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close(), which may change errno.
      Error e = linux_impl::OsError("read", path);
      close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so a huge file is given up soon after 1 MiB and not read to its
    // end.
    if (out.size() > (1u << 20)) {
      close(fd);
      return Fail(Error("the task definition is too large", kSchedMalformedXml));
    }
  }
  close(fd);
  return out;
}

// What the expat callbacks share through the user data pointer. The parser is in it so that the
// doctype handler can stop the parse.
struct XmlCheck {
  XML_Parser parser = nullptr;
  int depth = 0;
  std::string root;
  bool dtd = false;
};

// Well-formed, no DTD (so no entity is ever expanded), root element Task.
Status checkDefinition(std::string_view xml) {
  // With this separator expat reports an element in a namespace as "uri|Task", and one without as
  // plain "Task".
  XML_Parser p = XML_ParserCreateNS(nullptr, '|');
  if (!p) return Fail(Error("out of memory", codes::kNotEnoughMemory));
  XmlCheck check;
  check.parser = p;
  XML_SetUserData(p, &check);
  XML_SetStartDoctypeDeclHandler(p, [](void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* c = static_cast<XmlCheck*>(ud);
    c->dtd = true;
    (void)XML_StopParser(c->parser, XML_FALSE);  // before any entity is declared
  });
  XML_SetStartElementHandler(p, [](void* ud, const XML_Char* name, const XML_Char**) {
    auto* c = static_cast<XmlCheck*>(ud);
    // Only the outermost element is met at depth 0, so later ones leave `root` alone.
    if (c->depth++ == 0) c->root = name;
  });
  XML_SetEndElementHandler(p, [](void* ud, const XML_Char*) { --static_cast<XmlCheck*>(ud)->depth; });
  bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  // The text of the error is copied while the parser still exists.
  std::string why = ok ? "" : XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  // Tested before `ok`: the stop at the DTD also makes the parse fail, and would be reported as
  // malformed XML.
  if (check.dtd) return Fail(Error("the task XML holds a DTD", kSchedMalformedXml));
  if (!ok) return Fail(Error(fmt::format("the task XML is malformed: {}", why), kSchedMalformedXml));
  // Cuts at the last separator, so the root element may be in any namespace or none.
  auto bar = check.root.rfind('|');
  std::string local = bar == std::string::npos ? check.root : check.root.substr(bar + 1);
  if (local != "Task") return Fail(Error("the task XML has no Task element", kSchedMalformedXml));
  return {};
}

// "Other Object Access Events": with success auditing on, a task made (4698) or deleted (4699)
// through the layer leaves its record in the Security log, written by the caller itself.
constexpr std::string_view kOtherObjectSubcategory = "{0CCE9227-69AE-11D9-BED3-505054503030}";

std::string ownImage() {
  char buf[4096];
  // readlink does not end the text with a zero, so its returned length is used.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return {};
  return WinPathOf(std::string_view(buf, static_cast<std::size_t>(n)));
}

void reportTask(int id, std::string_view name, std::string_view xml) {
  if (!(linux_impl::PolicyBits(kOtherObjectSubcategory) & 1u)) return;
  const Sid sid = CurrentToken().userSid;
  std::string user, domain;
  // When the SID has no known name the record is still written, with empty name and domain.
  if (auto a = LookupSid(sid)) {
    user = a->name;
    domain = a->domain;
  }
  // The record holds the name with its leading backslash, whichever way the caller wrote it.
  std::string full = name.starts_with('\\') ? "" : "\\";
  full += name;
  EventRecordData e;
  e.Provider = "Microsoft-Windows-Security-Auditing";
  e.EventID = static_cast<std::uint32_t>(id);
  e.Task = 12804;
  e.Keywords = 0x8000000000000000ull | kKeywordAuditSuccess;
  e.ProcessID = 4;
  e.Data = {{"SubjectUserSid", sid.str()},
            {"SubjectUserName", user},
            {"SubjectDomainName", domain},
            {"SubjectLogonId", "0x3e7"},
            {"TaskName", full},
            {"TaskContent", std::string(xml)},
            {"ClientProcessId", std::to_string(getpid())},
            {"ClientProcessName", ownImage()}};
  (void)WriteEventRecord("Security", e);  // a full disk loses the record, as a full log would
}

}  // namespace

// Name, rights and XML are checked before anything is written, so a refused call leaves an
// existing task as it was.
Status RegisterTaskDefinition(std::string_view name, std::string_view xml, bool replace) {
  auto file = taskFile(name);
  if (!file) return Fail(file.error());
  if (!callerIsAdmin()) return Fail(Error("access is denied", codes::kAccessDenied));
  if (auto st = checkDefinition(xml); !st) return st;
  if (!replace && access(file->c_str(), F_OK) == 0)
    return Fail(Error("cannot create a file when that file already exists", codes::kAlreadyExists));
  // `replace` covers tasks only: a folder of that name is refused even then.
  if (isFolder(*file)) return Fail(Error("cannot create a file when that file already exists", codes::kAlreadyExists));
  if (auto st = EnsureMachine(); !st) return st;
  auto win = WinPathOf(*file);
  // Must be asked before the write, after which the file exists in either case.
  const bool existed = access(file->c_str(), F_OK) == 0;  // a replaced task is no new one
  if (auto st = WriteFileAtomic(win, xml); !st) return st;  // makes the task's folders too
  if (!existed) reportTask(4698, name, xml);
  return {};
}

Result<std::string> TaskDefinition(std::string_view name) {
  auto file = taskFile(name);
  if (!file) return Fail(file.error());
  // A directory can be opened for reading and would fail only at the read, with another error;
  // here a folder is simply no task.
  if (isFolder(*file)) return Fail(Error("the system cannot find the file specified", codes::kFileNotFound));
  return readHost(*file);
}

Status DeleteTask(std::string_view name) {
  auto file = taskFile(name);
  if (!file) return Fail(file.error());
  if (!callerIsAdmin()) return Fail(Error("access is denied", codes::kAccessDenied));
  // A folder goes only when it holds no task and no folder.
  if (isFolder(*file)) {
    // rmdir itself refuses a folder that is not empty. Removing a folder leaves no 4699 record.
    if (rmdir(file->c_str()) != 0) return Fail(linux_impl::OsError("delete", *file));
    return {};
  }
  if (unlink(file->c_str()) != 0) return Fail(linux_impl::OsError("delete", *file));
  // Only after the unlink has succeeded, and without the deleted definition.
  reportTask(4699, name, "");
  return {};
}

namespace {

// The tool's words for a failure of one of the calls.
std::string toolError(const Error& e) {
  // Failures with a code known here get the tool's fixed wording; others show their own message
  // after "ERROR: ".
  if (Is(e, codes::kFileNotFound) || Is(e, codes::kPathNotFound)) return "ERROR: The system cannot find the file specified.\n";
  if (Is(e, codes::kAccessDenied)) return "ERROR: Access is denied.\n";
  if (Is(e, codes::kAlreadyExists)) return "ERROR: Cannot create a file when that file already exists.\n";
  if (Is(e, kSchedMalformedXml)) return "ERROR: The task XML is malformed.\n";
  return fmt::format("ERROR: {}\n", e.message());
}

TaskToolRun failed(const Error& e) { return {1, toolError(e)}; }

}  // namespace

// Answers the command line in this process, without starting a tool. Failures come back as a run
// with exit code 1 and the text the tool would print, not as an error of the Result.
Result<TaskToolRun> RunTaskTool(std::string_view /*toolPath*/, const std::vector<std::string>& args) {
  auto usage = [&](std::string_view bad) {
    return TaskToolRun{1, fmt::format("ERROR: Invalid argument/option - '{}'.\nType \"SCHTASKS /?\" for usage.\n", bad)};
  };
  if (args.empty()) return usage("");
  std::string verb = str::ToLower(args[0]);
  std::string name;
  std::string xmlPath;
  bool force = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string a = str::ToLower(args[i]);
    // An option that lacks its value, such as a final "/tn", falls through to the usage error.
    // Given twice, the later value wins.
    if ((a == "/tn" || a == "/xml") && i + 1 < args.size()) {
      (a == "/tn" ? name : xmlPath) = args[++i];
    } else if (a == "/f") {
      force = true;
    } else {
      return usage(args[i]);
    }
  }
  if (name.empty()) return usage(args[0]);
  std::string shown = name.starts_with('\\') ? name.substr(1) : name;
  if (verb == "/create") {
    if (xmlPath.empty()) return usage(args[0]);
    auto host = HostPath(xmlPath);
    if (!host) return failed(host.error());
    auto xml = readHost(*host);
    if (!xml) return failed(xml.error());
    // Without /f an existing task makes the call fail.
    if (auto st = RegisterTaskDefinition(name, *xml, force); !st) return failed(st.error());
    return TaskToolRun{0, fmt::format("SUCCESS: The scheduled task \"{}\" has successfully been created.\n", shown)};
  }
  if (verb == "/query") {
    if (!xmlPath.empty() || force) return usage(args[0]);
    // The definition is read only to prove that the task exists; its content does not reach the
    // output.
    auto def = TaskDefinition(name);
    if (!def) return failed(def.error());
    // Column widths of 40 and 22 match the rows of "=" below the headings. Folder, next run time
    // and status are fixed texts.
    return TaskToolRun{0, fmt::format("\nFolder: \\\n{:<40} {:<22} {}\n{} {} {}\n{:<40} {:<22} {}\n", "TaskName",
                                      "Next Run Time", "Status", std::string(40, '='), std::string(22, '='),
                                      std::string(15, '='), shown, "N/A", "Ready")};
  }
  if (verb == "/delete") {
    // /f is accepted here and changes nothing, as no confirmation is asked for.
    if (!xmlPath.empty()) return usage(args[0]);
    if (auto st = DeleteTask(name); !st) return failed(st.error());
    return TaskToolRun{0, fmt::format("SUCCESS: The scheduled task \"{}\" was successfully deleted.\n", shown)};
  }
  return usage(args[0]);
}

}  // namespace veq::platform
