/*
 * Drives the NT-style create, delete and rename calls against a tree whose C: drive is the host
 * folder drive_c under root(). Setup opens C:\W once and the create helper resolves names relative
 * to that handle, so a test acts through Windows names and then checks the outcome through host
 * paths. Expected failures of an open are compared as Win32 codes translated from the NT status in
 * the error. Where a second process or account matters, a forked child plays it and signals when
 * it is ready. The last tests cover folder protection switched on in the registry, and lookups of
 * accounts, known folders and sessions.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/account.h"
#include "platform/machine.h"
#include "platform/ntfile.h"
#include "platform/registry.h"
#include "platform/sidlookup.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::veq::testing::IsOk;

// Holds the case-insensitive flag alone; refusing links in the middle of a path is a separate
// flag, kObjDontReparse, which this value does not carry.
constexpr std::uint32_t kSafe = kObjCaseInsensitive;

// dir_ and c_ + "/W" name the same folder, one as a handle and one as a host path, so a change
// made through either is visible through the other.
class NtCreateTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    c_ = root() + "/drive_c";
    // The folder has to exist on the host before C:\W can be opened by its Windows name below.
    fs::create_directories(c_ + "/W/Sub");
    auto r = OpenForAttributes("C:\\W");
    ASSERT_THAT(r, IsOk());
    dir_ = std::move(*r);
  }
  // The default share mask 7 is read (1), write (2) and delete (4) together, so a handle opened
  // this way refuses nobody; a test about sharing passes a smaller mask. The reparse flag is added
  // every time, so a link as the last name is opened itself. Options of 0 accept a file or a
  // folder.
  Result<NtCreateResult> create(std::string_view name, std::uint32_t access, std::uint32_t disposition,
                                std::uint32_t options = kFileNonDirectoryFile, std::uint32_t share = 7) {
    return NtCreateFileEx(dir_, name, access, disposition, options | kFileOpenReparsePoint, share, kSafe);
  }
  // Goes straight to the host file, past the calls under test. A missing file reads as an empty
  // string, so a comparison with expected text fails instead of throwing.
  std::string read(const std::string& host) {
    std::ifstream in(host);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string c_;
  FileHandle dir_;
};

TEST_F(NtCreateTest, DispositionsAndCreateResults) {
  // A row that expects a failure leaves info at 0, because info is compared only after a
  // successful create.
  struct Case {
    const char* name;
    const char* path;
    std::uint32_t disposition;
    std::uint32_t options;
    ErrorCode win32;  // 0: succeeds
    std::uint32_t info;
  };
  // The two missing-name rows differ in where the gap is: "none" lacks the last name and gives 2,
  // while "none\x" lacks the parent and gives 3. Sub comes from SetUp, so creating it again gives
  // 183, and open-if reports it as opened, not created.
  const Case cases[] = {
      {"create a new file", "new.txt", kFileCreate, kFileNonDirectoryFile, 0, kFileCreated},
      {"create over an existing folder", "Sub", kFileCreate, 0, 183, 0},
      {"open-if makes a folder", "made", kFileOpenIf, kFileDirectoryFile, 0, kFileCreated},
      {"open-if opens an existing folder", "Sub", kFileOpenIf, kFileDirectoryFile, 0, kFileOpened},
      {"open of a missing name", "none", kFileOpen, 0, 2, 0},
      {"open below a missing folder", "none\\x", kFileOpen, 0, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = create(c.path, kFileWriteData, c.disposition, c.options);
    if (c.win32 != 0) {
      ASSERT_FALSE(r);
      // An error that carries no NT status is compared as the general failure, which avoids
      // reading an empty optional.
      EXPECT_EQ(RtlNtStatusToDosError(r.error().ntstatus().value_or(ntstatus::kUnsuccessful)), c.win32) << r.error().message();
      continue;
    }
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Information, c.info);
  }
  EXPECT_TRUE(fs::is_directory(c_ + "/W/made"));
}

TEST_F(NtCreateTest, WritesAndReadOnlyFiles) {
  auto r = create("a.txt", kFileWriteData, kFileCreate);
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(WriteHandle(r->Handle, "hello world"));
  r->Handle.Close();
  auto w = create("a.txt", kFileWriteData, kFileOpen);
  ASSERT_THAT(w, IsOk());
  // Opening an existing file keeps its content, so it is cut to zero first. Without this, writing
  // "bye" over "hello world" would leave "byelo world".
  ASSERT_TRUE(SetEndOfFile(w->Handle, 0));
  ASSERT_TRUE(WriteHandle(w->Handle, "bye"));
  w->Handle.Close();
  EXPECT_EQ(read(c_ + "/W/a.txt"), "bye");

  // Read-only by attribute: even root may not write it, until the attribute goes.
  auto a = create("a.txt", kFileWriteAttributes, kFileOpen);
  ASSERT_TRUE(a);
  // The fields are creation, access, write and change time, then the attributes. As in Windows, a
  // zero leaves that field as it was, so only the attributes change here.
  ASSERT_TRUE(SetFileBasicInfo(a->Handle, FileBasicInfo{0, 0, 0, 0, kAttrReadonly | kAttrHidden}));
  auto info = GetFileBasicInfo(a->Handle);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->FileAttributes & (kAttrReadonly | kAttrHidden), kAttrReadonly | kAttrHidden);
  // Both opens share everything, so this refusal can only come from the read-only attribute and
  // not from the handle a.
  auto denied = create("a.txt", kFileWriteData, kFileOpen);
  ASSERT_FALSE(denied);
  EXPECT_EQ(RtlNtStatusToDosError(denied.error().ntstatus().value_or(ntstatus::kUnsuccessful)), codes::kAccessDenied);
  // Attributes of 0 would mean no change, so clearing the flags takes kAttrNormal. The handle a
  // was opened before the file became read-only and still serves to undo it.
  ASSERT_TRUE(SetFileBasicInfo(a->Handle, FileBasicInfo{0, 0, 0, 0, kAttrNormal}));
  info = GetFileBasicInfo(a->Handle);
  EXPECT_EQ(info->FileAttributes & (kAttrReadonly | kAttrHidden), 0u);
  EXPECT_TRUE(create("a.txt", kFileWriteData, kFileOpen));

  // A creation time that was set is the one reported.
  constexpr std::int64_t kCreated = 130000000000000000;
  // Times count units of 100 ns, so the write time lies 10,000,000 units, one second, after the
  // creation time. Two different values show that the fields are not mixed up.
  ASSERT_TRUE(SetFileBasicInfo(a->Handle, FileBasicInfo{kCreated, 0, kCreated + 10000000, 0, 0}));
  auto full = GetFileInformationByHandle(a->Handle);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->CreationTime, kCreated);
  EXPECT_EQ(full->LastWriteTime, kCreated + 10000000);
}

// Deletion must follow the file behind the handle, not the name it was opened by.
TEST_F(NtCreateTest, DeleteByHandleDeletesTheOpenedFileOnly) {
  std::ofstream(c_ + "/W/victim.txt") << "mine";
  auto h = create("victim.txt", kDelete, kFileOpen);
  ASSERT_TRUE(h);
  // Another program moves the file away and puts a different file under its name.
  fs::rename(c_ + "/W/victim.txt", c_ + "/W/moved.txt");
  // The name now belongs to a second file. A delete that went by the remembered path would remove
  // "theirs" and leave moved.txt behind.
  std::ofstream(c_ + "/W/victim.txt") << "theirs";
  ASSERT_TRUE(SetFileDispositionInfoEx(h->Handle, kDispositionDelete | kDispositionPosixSemantics));
  EXPECT_FALSE(fs::exists(c_ + "/W/moved.txt"));
  EXPECT_EQ(read(c_ + "/W/victim.txt"), "theirs");

  // A folder that is not empty stays, with ERROR_DIR_NOT_EMPTY.
  std::ofstream(c_ + "/W/Sub/f") << "x";
  // Opening a filled folder for delete succeeds; the refusal comes only when the disposition is
  // set.
  auto d = create("Sub", kDelete, kFileOpen, kFileDirectoryFile);
  ASSERT_TRUE(d);
  auto st = SetFileDispositionInfoEx(d->Handle, kDispositionDelete);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), codes::kDirNotEmpty);
  EXPECT_TRUE(fs::exists(c_ + "/W/Sub/f"));

  // Read-only files go only when asked to ignore the attribute.
  std::ofstream(c_ + "/W/ro.txt") << "x";
  ::chmod((c_ + "/W/ro.txt").c_str(), 0444);
  // The mode 0444 has no write bits, which is what makes the file read-only here. That does not
  // stop an open for delete, only the plain delete that follows.
  auto ro = create("ro.txt", kDelete, kFileOpen);
  ASSERT_TRUE(ro);
  auto refused = SetFileDispositionInfo(ro->Handle, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), codes::kAccessDenied);
  // The refused attempt leaves the handle usable. After this call the name is gone at once,
  // although ro is still open.
  EXPECT_TRUE(SetFileDispositionInfoEx(ro->Handle, kDispositionDelete | kDispositionIgnoreReadonly));
  EXPECT_FALSE(fs::exists(c_ + "/W/ro.txt"));
}

// A handle that does not share delete must hold its folder in place against this process and
// others, and only for as long as it is open.
TEST_F(NtCreateTest, HandleWithoutDeleteSharingBlocksDeleteAndRename) {
  auto held = create("Sub", kFileTraverse, kFileOpen, kFileDirectoryFile, kFileShareRead | kFileShareWrite);
  ASSERT_THAT(held, IsOk());
  // This open shares everything itself; it fails because the delete access it asks for is missing
  // from the share mask of held.
  auto del = create("Sub", kDelete, kFileOpen, kFileDirectoryFile);
  ASSERT_FALSE(del);
  EXPECT_EQ(RtlNtStatusToDosError(del.error().ntstatus().value_or(ntstatus::kUnsuccessful)), codes::kSharingViolation);
  // An open for attributes alone is not checked against the share mode, so it succeeds and the
  // refusal has to come from the rename itself.
  auto attrOnly = create("Sub", kFileReadAttributes, kFileOpen, kFileDirectoryFile);
  ASSERT_TRUE(attrOnly);
  auto ren = RenameByHandle(attrOnly->Handle, "C:\\W\\Other", false);
  ASSERT_FALSE(ren);
  EXPECT_EQ(ren.error().code(), codes::kSharingViolation);
  // Writing inside the held folder still works.
  EXPECT_TRUE(create("Sub\\inside.txt", kFileWriteData, kFileCreate));

  // Another process is refused as well (a forked child shares the hold's own descriptors, so
  // the end of the hold is checked here).
  auto child = testing::ForkedChild::Fork([&](testing::ForkedChild&) {
    // The child opens C:\W for itself instead of using the inherited dir_, as an unrelated process
    // would.
    auto d = OpenForAttributes("C:\\W");
    if (!d) return 2;
    auto r = NtCreateFileEx(*d, "Sub", kDelete, kFileOpen, kFileDirectoryFile, 7, kSafe);
    // Exit code 0 means refused with a sharing violation, 1 means any other outcome, and 2 means
    // the parent folder could not be opened.
    return !r && RtlNtStatusToDosError(r.error().ntstatus().value_or(ntstatus::kUnsuccessful)) == codes::kSharingViolation ? 0 : 1;
  });
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 0);
  held->Handle.Close();
  // The same request that failed above now succeeds, so the hold was the cause. Sub still contains
  // inside.txt, which does not matter for an open.
  EXPECT_TRUE(create("Sub", kDelete, kFileOpen, kFileDirectoryFile));
}

// Another account's program holding the share table's lock file of an object (anyone may open
// it) keeps no open of that object waiting: the handle goes on, without its share mode.
TEST_F(NtCreateTest, AShareLockHeldByAnotherProgramKeepsNoOpenWaiting) {
  // The file has to exist first, because the name of its lock file is built from its device and
  // inode numbers.
  ASSERT_TRUE(create("Held.txt", kFileWriteData, kFileCreate));
  struct stat st {};
  ASSERT_EQ(::stat((c_ + "/W/Held.txt").c_str(), &st), 0);
  fs::create_directories(root() + "/shares");
  // Both numbers are written in hex: device 0x801 and inode 0x2a would give shares/801-2a. If the
  // share table named its files differently, the child would lock an unrelated file and the test
  // would prove nothing.
  const std::string lock = fmt::format("{}/shares/{:x}-{:x}", root(), static_cast<unsigned long long>(st.st_dev),
                                       static_cast<unsigned long long>(st.st_ino));
  auto holder = testing::ForkedChild::Fork([&](testing::ForkedChild& self) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
    // Signalled only once the lock is held, so the parent cannot start its open too early.
    self.Signal();
    for (;;) ::pause();
    return 0;
  });
  ASSERT_TRUE(holder.WaitSignal(30s));
  // Runs on a second thread so that an open that hangs can be noticed by the timed wait.
  auto opened = std::async(std::launch::async, [&] { return create("Held.txt", kFileReadData, kFileOpen, kFileNonDirectoryFile, kFileShareRead); });
  const bool wentOn = opened.wait_for(60s) == std::future_status::ready;
  // The holder must die before get() is called: its death frees the lock, so even an open that was
  // stuck can finish, and the test fails instead of hanging.
  holder.Kill();
  EXPECT_TRUE(wentOn) << "the open waits for the other program's lock";
  EXPECT_TRUE(opened.get());
}

// The person swaps the folder of a file the system deletes and renames by handle for a link to a
// folder only root may change, as fast as it can: every delete and rename acts inside the folder
// the file was opened in, never through the link.
TEST_F(NtCreateTest, DeletesAndRenamesByHandleNeverGoThroughASwappedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the person racing the system is another account: needs root";
  constexpr uid_t kPerson = 1000;
  // The child gives up root and still has to pass through this directory to reach its own folder.
  fs::permissions(root(), fs::perms::others_exec, fs::perm_options::add);
  // docs and docs.real both sit in home, which the person owns, so that account may rename and
  // replace them at will.
  const std::string home = c_ + "/W/home", docs = home + "/docs", aside = home + "/docs.real";
  const std::string rootOnly = c_ + "/W/rootonly";
  fs::create_directories(docs);
  ASSERT_EQ(::chown(home.c_str(), kPerson, kPerson), 0);
  ASSERT_EQ(::chown(docs.c_str(), kPerson, kPerson), 0);
  fs::create_directory(rootOnly);
  fs::permissions(rootOnly, fs::perms::owner_all);
  // The canaries carry the same names the loop below creates, renames to and deletes, so an
  // operation that slipped through the link would hit one of them.
  std::ofstream(rootOnly + "/f") << "canary";
  std::ofstream(rootOnly + "/g") << "canary";
  struct stat before {};
  // A directory's modification time moves when an entry is added, removed or renamed, so it also
  // betrays a change that was later undone. It is taken after the canaries are in place.
  ASSERT_EQ(::stat(rootOnly.c_str(), &before), 0);

  auto person = testing::ForkedChild::Fork([&](testing::ForkedChild& self) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(kPerson) != 0 || ::setuid(kPerson) != 0) return 3;
    self.Signal();
    // WaitGo with 0 ms only polls, so the swapping runs at full speed until the parent calls Go.
    // Each cycle puts the link in place of docs and then restores the real folder.
    while (!self.WaitGo(0ms)) {
      (void)::rename(docs.c_str(), aside.c_str());
      (void)::symlink(rootOnly.c_str(), docs.c_str());
      (void)::unlink(docs.c_str());
      (void)::rename(aside.c_str(), docs.c_str());
    }
    return 0;
  });
  ASSERT_TRUE(person.WaitSignal(10s));
  auto homeH = OpenForAttributes("C:\\W\\home");
  ASSERT_THAT(homeH, IsOk());
  int acted = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  // Stops after 5000 rounds or 3 seconds, whichever comes first.
  for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < until; ++i) {
    // docs is opened afresh each round and may turn out to be the real folder, the link or nothing
    // at all; the rounds that miss the real folder are skipped.
    auto d = NtCreateFileEx(*homeH, "docs", kFileTraverse, kFileOpen, kFileDirectoryFile | kFileOpenReparsePoint, 7,
                            kSafe);
    if (!d) continue;
    auto tag = GetFileAttributeTagInfo(d->Handle);
    if (!tag || tag->ReparseTag != 0) continue;  // the link itself: never used as a folder
    // Opened relative to the handle d, so it lands in the real folder even if docs has been
    // swapped since. Open-if is needed because an earlier round has usually deleted f.
    auto f = NtCreateFileEx(d->Handle, "f", kFileWriteData | kDelete, kFileOpenIf, kFileNonDirectoryFile, 7, kSafe);
    if (!f) continue;
    (void)RenameByHandle(f->Handle, "C:\\W\\home\\docs\\g", true);  // refused while docs is a link
    // The file may be called g by now, but the handle still leads to it. Only deletes that succeed
    // are counted.
    if (SetFileDispositionInfoEx(f->Handle, kDispositionDelete | kDispositionPosixSemantics)) ++acted;
  }
  person.Go();
  EXPECT_EQ(person.Wait(), 0);
  // Without at least one completed delete, the untouched canaries would prove nothing.
  EXPECT_GT(acted, 0);
  struct stat after {};
  ASSERT_EQ(::stat(rootOnly.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "something was renamed in the root-only folder";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(rootOnly)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(read(rootOnly + "/f"), "canary");
  EXPECT_EQ(read(rootOnly + "/g"), "canary");
}

// The same create on the same folder handle is refused first and accepted once this program is on
// the allowed list.
TEST_F(NtCreateTest, ControlledFolderAccessRefusesCreatesInProtectedFolders) {
  auto person = AddPerson("alex");
  const std::string key =
      "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access";
  ASSERT_TRUE(RegSetValue(key, RegValue::Dword("EnableControlledFolderAccess", 1)));
  auto docs = OpenForAttributes("C:\\Users\\alex\\Documents");
  ASSERT_TRUE(docs);
  // The folder itself could be opened for attributes with protection on; it is the create inside
  // it that is refused.
  auto refused = NtCreateFileEx(*docs, "x.txt", kFileWriteData, kFileCreate, kFileNonDirectoryFile, 7, kSafe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RtlNtStatusToDosError(refused.error().ntstatus().value_or(ntstatus::kUnsuccessful)), codes::kAccessDenied);
  // Outside the protected folders, and for an allowed program, creates work.
  EXPECT_TRUE(create("free.txt", kFileWriteData, kFileCreate));
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink does not end its result with a zero byte, so the length n is what bounds the string
  // built below.
  ASSERT_GT(n, 0);
  // The program is identified by the name of the value, its own path in Windows form, while the
  // data is just 0. The entry takes effect without reopening docs.
  ASSERT_TRUE(RegSetValue(key + "\\AllowedApplications",
                          RegValue::Dword(WinPathOf(std::string(exe, static_cast<std::size_t>(n))), 0)));
  EXPECT_TRUE(NtCreateFileEx(*docs, "x.txt", kFileWriteData, kFileCreate, kFileNonDirectoryFile, 7, kSafe));
}

// Known folders follow the current token, whereas session and account lookups take the session or
// the name as an argument.
TEST_F(NtCreateTest, AccountsKnownFoldersAndSessions) {
  auto alex = AddPerson("alex", 1000);
  AddPerson("sam", 1001, true);
  ASSERT_TRUE(RegSetValue("HKU\\" + alex.sid.str() + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                          RegValue::String("Personal", "D:\\Docs", true)));
  // Makes the lookups below answer for alex, whose own registry hive holds the moved folder; the
  // nullopt further down ends the override.
  OverrideCurrentTokenForTests(TokenOfUid(1000));
  struct Case {
    const char* name;
    KnownFolder id;
    const char* want;
  };
  // Only the "Personal" value was changed, so Documents alone moves to D: and the other folders
  // stay under the profile.
  const Case cases[] = {
      {"profile", KnownFolder::Profile, "C:\\Users\\alex"},
      {"moved documents", KnownFolder::Documents, "D:\\Docs"},
      {"downloads from the key", KnownFolder::Downloads, "C:\\Users\\alex\\Downloads"},
      {"roaming", KnownFolder::RoamingAppData, "C:\\Users\\alex\\AppData\\Roaming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SHGetKnownFolderPath(c.id);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
  OverrideCurrentTokenForTests(std::nullopt);

  auto user = WTSQuerySessionInformation(alex.session, WtsInfoClass::UserName);
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, "alex");
  EXPECT_EQ(*WTSQuerySessionInformation(alex.session, WtsInfoClass::DomainName), ComputerName());
  // Session 0 has no user and answers with an empty name, not with an error.
  EXPECT_EQ(*WTSQuerySessionInformation(0, WtsInfoClass::UserName), "");

  // The account was added as "sam", so this also shows that case is ignored. The domain part has
  // to match: OTHERPC\sam below fails although sam exists on this machine.
  auto named = LookupAccountName(ComputerName() + "\\SAM");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->use, SidNameUse::User);
  EXPECT_EQ(LookupAccountName("Administrators")->use, SidNameUse::Alias);
  EXPECT_FALSE(LookupAccountName("OTHERPC\\sam"));
  EXPECT_FALSE(LookupAccountName("nobody"));
}

}  // namespace
}  // namespace veq::platform
