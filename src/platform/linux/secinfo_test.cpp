/*
 * Exercises Windows-style security descriptors on a Linux host: their SDDL text, the inheritance
 * of entries, and their storage on files and registry keys, along with privileges, audit policy
 * and account lookup. The first tests work on values in memory. The fixture tests write a
 * descriptor through a path or handle under a machine root and read it back as SDDL, so one string
 * comparison covers entry order, flags and masks together. Some also look at the host file
 * directly, at its owner, mode or extended attributes, to pin how the Windows view maps to Linux.
 * Tests that change file ownership skip themselves without root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "platform/account.h"
#include "platform/audit.h"
#include "platform/fs.h"
#include "platform/linux/audited_files.h"
#include "platform/ntfile.h"
#include "platform/privilege.h"
#include "platform/registry.h"
#include "platform/secdesc.h"
#include "platform/secinfo.h"
#include "platform/sidlookup.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// The cast is needed because OR-ing flags yields an int, and brace initialisation of an Ace
// refuses to narrow a non-constant int to eight bits.
std::uint8_t F(int f) { return static_cast<std::uint8_t>(f); }
// A SID spelt out in a test.
Sid S(std::string_view text) { return Sid::Parse(text).value(); }

TEST(Sddl, RoundTripsInWindowsSpelling) {
  struct Case {
    std::string in, out;
  };
  // Masks are compared after normalising: decimal 1179817 is 0x1200a9, and RC, SD, WD and WO
  // together make 0x20000 + 0x10000 + 0x40000 + 0x80000 = 0xf0000. A mask with a single name, such
  // as FA, comes back as that name. "S:" is a list that is present but empty and must stay
  // distinct from "", which has no list.
  const std::vector<Case> cases = {
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
       "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
      // Parts reordered, SIDs by alias, decimal and composite rights, flags in Windows' order.
      {"S:P(AU;SA;0x10027;;;S-1-1-0)D:AI(A;CIOIID;1179817;;;S-1-5-32-545)G:SYO:BA",
       "O:BAG:SYD:AI(A;OICIID;0x1200a9;;;BU)S:P(AU;SA;0x10027;;;WD)"},
      {"O:S-1-5-21-1-2-3-1000D:(D;;GA;;;AN)(A;NPIO;KR;;;CO)", "O:S-1-5-21-1-2-3-1000D:(D;;GA;;;AN)(A;NPIO;KR;;;CO)"},
      {"D:(A;;RCSDWDWO;;;OW)", "D:(A;;0xf0000;;;OW)"},
      {"S:", "S:"},
      {"", ""},
      {" D: (A;;FA;;;SY) ", "D:(A;;FA;;;SY)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto sd = ParseSddl(c.in);
    ASSERT_THAT(sd, IsOk());
    EXPECT_EQ(FormatSddl(*sd), c.out);
  }
  // Looks at the parsed fields, since a parser and a formatter that err in the same way would
  // still round-trip. FA means two things here: in the flags field it is failed access, so SAFA
  // gives 0x40 | 0x80 = 0xC0, while in the rights field it is full file access, 0x1F01FF.
  auto sd = ParseSddl("O:BAD:P(A;OICI;FA;;;SY)S:(AU;SAFA;FA;;;WD)");
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->owner, kAdministratorsSid);
  EXPECT_TRUE(sd->DaclProtected());
  EXPECT_FALSE(sd->SaclProtected());
  ASSERT_TRUE(sd->sacl);
  EXPECT_EQ(sd->sacl->aces[0], (Ace{kSystemAuditAceType, 0xC0, 0x1F01FF, kEveryoneSid}));
  // A bare "D:" yields a list with no entries rather than a missing one; in Windows terms the
  // first grants nobody access and the second grants everybody.
  EXPECT_FALSE(ParseSddl("D:")->dacl->aces.size());
}

TEST(Sddl, RejectsWhatItDoesNotKnow) {
  // Each string breaks one thing, among them an unknown type, alias, flag or right, a missing
  // field or bracket, an owner given twice, and a mask of 33 bits. An object entry with a GUID is
  // refused as well, rather than read with its GUID dropped.
  for (const char* bad : {"D:(X;;FA;;;SY)", "D:(A;;FA;;;ZZ)", "D:(A;XX;FA;;;SY)", "D:(A;;FA;;SY)",
                          "D:(A;;FA;;;SY", "Q:(A;;FA;;;SY)", "O:BAO:SY", "D:(A;;QQ;;;SY)", "D:(A;;0x1FFFFFFFF;;;SY)",
                          "D:(OA;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;;SY)", "O:S-1-x", "D:X(A;;FA;;;SY)",
                          "D:NO_ACCESS_CONTROL"}) {
    SCOPED_TRACE(bad);
    auto sd = ParseSddl(bad);
    ASSERT_THAT(sd, HasCode(codes::kInvalidParameter));
  }
}

TEST(Inheritance, EntriesLandOnChildrenAsWindowsPassesThemOn) {
  constexpr int OI = kObjectInheritAce, CI = kContainerInheritAce, NP = kNoPropagateInheritAce,
                IO = kInheritOnlyAce, ID = kInheritedAce, SA = kSuccessfulAccessAceFlag;
  struct Case {
    int flags;
    std::vector<int> onFile, onFolder;  // flags of the copies
  };
  // A file takes an entry only through OI, and its copy keeps no inheritance flags. A folder takes
  // CI as an effective entry; with OI alone it gets an inherit-only copy, OI | IO | ID, purely to
  // hand on to files further down. NP stops the entry after one level, so OI | CI | NP leaves a
  // bare ID on both, and OI | NP leaves a folder nothing.
  const std::vector<Case> cases = {
      {OI | CI, {ID}, {OI | CI | ID}},
      {OI, {ID}, {OI | IO | ID}},
      {CI, {}, {CI | ID}},
      {OI | CI | NP, {ID}, {ID}},
      {OI | NP, {ID}, {}},
      {CI | NP, {}, {ID}},
      {OI | CI | IO, {ID}, {OI | CI | ID}},
      {OI | NP | IO | SA, {ID | SA}, {}},
      {0, {}, {}},
      {OI | CI | ID, {ID}, {OI | CI | ID}},  // an inherited entry passes on like an own one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // Type 2 is an audit entry, which gives the SA flag in one of the cases its meaning; that flag
    // has to survive while the inheritance flags are rewritten.
    Acl parent{{Ace{2, F(c.flags), 0x6, kEveryoneSid}}};
    for (bool container : {false, true}) {
      auto got = InheritedAces(parent, container, kAdministratorsSid, Sid{});
      const auto& want = container ? c.onFolder : c.onFile;
      // Fatal, because the loop below indexes both vectors by the expected size.
      ASSERT_EQ(got.size(), want.size()) << (container ? "folder" : "file");
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].flags, want[i]);
        EXPECT_EQ(got[i].mask, 0x6u);
        EXPECT_EQ(got[i].sid, kEveryoneSid);
      }
    }
  }
  // CREATOR OWNER: the owner where the entry takes effect, the creator entry where it passes on.
  Acl co{{Ace{0, F(OI | CI | IO), 0x1F01FF, kCreatorOwnerSid}}};
  // The owner passed in replaces CREATOR OWNER, and OI, CI and IO all drop away since a file has
  // nothing to pass on.
  auto file = InheritedAces(co, false, S("S-1-5-21-1-2-3-1000"), Sid{});
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0], (Ace{0, F(ID), 0x1F01FF, S("S-1-5-21-1-2-3-1000")}));
  // One entry becomes two: an effective one naming this folder's owner, and an inherit-only one
  // still naming CREATOR OWNER. Without the second, things made below by somebody else would be
  // granted to this folder's owner.
  auto folder = InheritedAces(co, true, S("S-1-5-21-1-2-3-1000"), Sid{});
  ASSERT_EQ(folder.size(), 2u);
  EXPECT_EQ(folder[0], (Ace{0, F(ID), 0x1F01FF, S("S-1-5-21-1-2-3-1000")}));
  EXPECT_EQ(folder[1], (Ace{0, F(OI | CI | IO | ID), 0x1F01FF, kCreatorOwnerSid}));
}

// Fixture for tests that need a machine root with files, registry and people. Its helpers let a
// test state descriptors as SDDL on both the writing and the reading side.
class SecInfoTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    // The outer star reads the answer itself: the call can succeed and still say false when the
    // token doesn't hold the privilege. Without this step the audit list reads and writes in the
    // tests would be refused.
    ASSERT_TRUE(*AdjustTokenPrivilege(*LookupPrivilegeValue("SeSecurityPrivilege")));
  }
  static SecurityDescriptor Get(std::string_view name, std::uint32_t info = kDaclSecurityInformation | kSaclSecurityInformation,
                                SeObjectType type = SeObjectType::FileObject) {
    auto sd = GetNamedSecurityInfo(name, type, info);
    // Non-fatal because a gtest ASSERT can't return from a function with a value. After a failure
    // the caller gets an empty descriptor, so its own comparison usually fails as well.
    EXPECT_THAT(sd, IsOk());
    return sd ? *sd : SecurityDescriptor{};
  }
  static void Set(std::string_view name, std::uint32_t info, std::string_view sddl,
                  SeObjectType type = SeObjectType::FileObject) {
    auto sd = ParseSddl(sddl);
    // A fatal failure here leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_THAT(sd, IsOk());
    auto s = SetNamedSecurityInfo(name, type, info, *sd);
    ASSERT_THAT(s, IsOk());
  }
  static std::string Text(std::string_view name, std::uint32_t info = kDaclSecurityInformation | kSaclSecurityInformation,
                          SeObjectType type = SeObjectType::FileObject) {
    // Only the parts asked for in info show up in the text, so a test can compare one list without
    // spelling out the other.
    return FormatSddl(Get(name, info, type));
  }
};

TEST_F(SecInfoTest, WritesPassDownToChildrenAndStopAtProtectedOnes) {
  ASSERT_TRUE(MkdirAll("C:\\Top\\Mid\\Low"));
  ASSERT_TRUE(WriteFile("C:\\Top\\Mid\\a.txt", "a"));
  ASSERT_TRUE(WriteFile("C:\\Top\\Mid\\Low\\b.txt", "b"));
  // A child with a list of its own before the parent changes.
  Set("C:\\Top\\Mid", kDaclSecurityInformation, "D:(A;;FA;;;BU)");
  // Mid already has an entry of its own, so this write has to merge with it rather than replace
  // it.
  Set("C:\\Top", kDaclSecurityInformation | kProtectedDaclSecurityInformation, "D:(A;OICI;FA;;;SY)");
  EXPECT_EQ(Text("C:\\Top", kDaclSecurityInformation), "D:P(A;OICI;FA;;;SY)");
  // Own entries come before inherited ones. The copy on Mid keeps OI and CI so that it can travel
  // on to Low.
  EXPECT_EQ(Text("C:\\Top\\Mid", kDaclSecurityInformation), "D:(A;;FA;;;BU)(A;OICIID;FA;;;SY)");
  // Two folders lie between Top and this file: OICI on Top becomes OICIID on Mid and on Low, and a
  // bare ID here.
  EXPECT_EQ(Text("C:\\Top\\Mid\\Low\\b.txt", kDaclSecurityInformation), "D:(A;ID;FA;;;SY)");
  // Files made later see the same.
  ASSERT_TRUE(WriteFile("C:\\Top\\Mid\\Low\\c.txt", "c"));
  EXPECT_EQ(Text("C:\\Top\\Mid\\Low\\c.txt", kDaclSecurityInformation), "D:(A;ID;FA;;;SY)");

  // A protected subfolder keeps out what comes from above, for itself and below it.
  Set("C:\\Top\\Mid\\Low", kSaclSecurityInformation | kProtectedSaclSecurityInformation, "S:");
  // The write starts at Top and must reach a.txt under Mid, yet leave out Low, which was protected
  // with an empty list just before.
  Set("C:\\Top", kSaclSecurityInformation, "S:(AU;OICISA;0x10027;;;WD)");
  EXPECT_EQ(Text("C:\\Top\\Mid\\a.txt", kSaclSecurityInformation), "S:(AU;IDSA;0x10027;;;WD)");
  EXPECT_EQ(Text("C:\\Top\\Mid\\Low", kSaclSecurityInformation), "S:P");
  // Nothing was ever given to b.txt itself, and Low has nothing to pass on, so there is no list at
  // all rather than an empty one.
  EXPECT_EQ(Text("C:\\Top\\Mid\\Low\\b.txt", kSaclSecurityInformation), "");
  // Lifting the protection lets it in again; given ID entries are worked out, not kept.
  Set("C:\\Top\\Mid\\Low", kSaclSecurityInformation | kUnprotectedSaclSecurityInformation, "S:(AU;IDSA;0x1;;;BU)");
  // The BU entry with mask 0x1 was marked ID in the input and is gone; what stands here was
  // recomputed from Mid, whose copy came from Top.
  EXPECT_EQ(Text("C:\\Top\\Mid\\Low", kSaclSecurityInformation), "S:(AU;OICIIDSA;0x10027;;;WD)");
  EXPECT_EQ(Text("C:\\Top\\Mid\\Low\\b.txt", kSaclSecurityInformation), "S:(AU;IDSA;0x10027;;;WD)");
  // Removing the entry above removes every inherited copy.
  Set("C:\\Top", kSaclSecurityInformation, "S:");
  // Low was written directly and so keeps a present, empty list, while a.txt below had only
  // inherited entries and goes back to having none.
  EXPECT_EQ(Text("C:\\Top\\Mid\\Low", kSaclSecurityInformation), "S:");
  EXPECT_EQ(Text("C:\\Top\\Mid\\a.txt", kSaclSecurityInformation), "");
  // Writing one list leaves the other alone.
  EXPECT_EQ(Text("C:\\Top\\Mid", kDaclSecurityInformation), "D:(A;;FA;;;BU)(A;OICIID;FA;;;SY)");
}

// Makes a host file immutable (root on a file system that has the flag) until it goes away.
class Immutable {
 public:
  explicit Immutable(std::string path) : path_(std::move(path)) { ok_ = flip(true); }
  // The flag is cleared only if it was set here. It has to go before the fixture removes its
  // files, because an immutable file can't be deleted, even by root.
  ~Immutable() {
    if (ok_) (void)flip(false);
  }
  bool ok() const { return ok_; }

 private:
  // Reads the whole flag word, changes one bit and writes it back, so the file's other flags stay.
  // Returns false if opening or either ioctl fails.
  bool flip(bool on) {
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // The short circuit matters: after a failed read, flags would still be 0 and writing it would
    // wipe the file's real flags.
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
  std::string path_;
  bool ok_ = false;
};

TEST_F(SecInfoTest, ChildrenThatCantBeWrittenAreReported) {
  ASSERT_TRUE(MkdirAll("C:\\Top"));
  ASSERT_TRUE(WriteFile("C:\\Top\\a.txt", "a"));
  ASSERT_TRUE(WriteFile("C:\\Top\\b.txt", "b"));
  Set("C:\\Top\\a.txt", kDaclSecurityInformation, "D:(A;;FA;;;BU)");
  Set("C:\\Top\\b.txt", kDaclSecurityInformation, "D:(A;;FA;;;BU)");
  // Locked only after both files have their own lists, as the immutable flag blocks attribute
  // writes from root too. Being a local, it is undone before the fixture is torn down.
  Immutable locked(Host("C:\\Top\\a.txt"));
  if (!locked.ok()) GTEST_SKIP() << "needs root and a file system with the immutable flag";

  auto sd = ParseSddl("D:(A;OICI;FA;;;SY)");
  ASSERT_TRUE(sd);
  // Called directly because the Set helper treats an error as a test failure, and here the error
  // is the expected result.
  auto s = SetNamedSecurityInfo("C:\\Top", SeObjectType::FileObject, kDaclSecurityInformation, *sd);
  ASSERT_FALSE(s);
  // The message has to name both the folder being written and the child that refused, as the code
  // alone would suggest that Top itself failed.
  EXPECT_TRUE(s.error().message().starts_with("pass the access lists of C:\\Top down: set security of C:\\Top\\a.txt"))
      << s.error().message();
  EXPECT_THAT(s, HasCode(codes::kAccessDenied));
  // The folder itself and the children that could be written have the new list.
  EXPECT_EQ(Text("C:\\Top", kDaclSecurityInformation), "D:(A;OICI;FA;;;SY)");
  // The failure on a.txt neither withholds nor rolls back its sibling's copy; a caller that sees
  // the error must expect a partly updated tree.
  EXPECT_EQ(Text("C:\\Top\\b.txt", kDaclSecurityInformation), "D:(A;;FA;;;BU)(A;ID;FA;;;SY)");
  EXPECT_EQ(Text("C:\\Top\\a.txt", kDaclSecurityInformation), "D:(A;;FA;;;BU)");
}

TEST_F(SecInfoTest, OwnersFollowTheLinuxOwner) {
  auto alex = AddPerson("alex", 1000, false);
  ASSERT_TRUE(MkdirAll("C:\\Data"));
  auto own = [](std::string_view p) { return Get(p, kOwnerSecurityInformation).owner; };
  EXPECT_EQ(own("C:\\Data"), kLocalSystemSid);  // made by root, no owner recorded
  Set("C:\\Data", kOwnerSecurityInformation, "O:" + alex.sid.str());
  EXPECT_EQ(own("C:\\Data"), alex.sid);
  // A person's SID becomes the Linux owner of the host file, here uid 1000.
  EXPECT_EQ(testing::HostOwner(Host("C:\\Data")), 1000u);
  Set("C:\\Data", kOwnerSecurityInformation, "O:BA");
  EXPECT_EQ(own("C:\\Data"), kAdministratorsSid);
  // Administrators is a group with no Linux user of its own, so the file goes to root. Root alone
  // would read back as LocalSystem, as at the start, so the SID has to be recorded as well.
  EXPECT_EQ(testing::HostOwner(Host("C:\\Data")), 0u);
  Set("C:\\Data", kOwnerSecurityInformation, "O:NS");
  EXPECT_EQ(own("C:\\Data"), kNetworkServiceSid);

  // A folder made with a descriptor and no owner belongs to the creator's default owner.
  ASSERT_TRUE(CreateDirectoryWithSecurity("C:\\Made", *ParseSddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")));
  EXPECT_EQ(own("C:\\Made"), kAdministratorsSid);
  // With only SYSTEM and Administrators on the list, others on the host may pass through the
  // folder but not list it.
  EXPECT_EQ(testing::HostMode(Host("C:\\Made")), 0711u);
  auto again = CreateDirectoryWithSecurity("C:\\Made", SecurityDescriptor{});
  ASSERT_THAT(again, HasCode(codes::kAlreadyExists));
  // Reading allowed to Users opens the folder to others on the stand-in too.
  Set("C:\\Made", kDaclSecurityInformation, "D:(A;OICI;0x1200a9;;;BU)");
  EXPECT_EQ(testing::HostMode(Host("C:\\Made")), 0755u);
}

TEST_F(SecInfoTest, HandlesSeeTheObjectItself) {
  ASSERT_TRUE(MkdirAll("C:\\Real"));
  ASSERT_TRUE(CreateSymlink(Host("C:\\Real"), "C:\\Link"));
  // Opens the link rather than its target, which is why the reparse point attribute shows up
  // below.
  auto link = OpenObjectItself("C:\\Link", rights::kReadControl);
  ASSERT_TRUE(link);
  auto tag = GetFileAttributeTagInfo(*link);
  ASSERT_TRUE(tag);
  EXPECT_TRUE(tag->FileAttributes & kAttrReparsePoint);

  // Reading or writing the audit list through a handle calls for kAccessSystemSecurity on top of
  // the ordinary read right.
  auto real = OpenObjectItself("C:\\Real", rights::kReadControl | rights::kAccessSystemSecurity);
  ASSERT_TRUE(real);
  auto sd = ParseSddl("S:(AU;SA;0x10027;;;WD)");
  ASSERT_TRUE(SetSecurityInfo(*real, kSaclSecurityInformation | kProtectedSaclSecurityInformation, *sd));
  // Moved meanwhile: the handle still reaches it.
  ASSERT_TRUE(Rename("C:\\Real", "C:\\Moved"));
  // The old path no longer exists, so an answer here shows that the handle follows the object and
  // not its name.
  auto got = GetSecurityInfo(*real, kSaclSecurityInformation);
  ASSERT_TRUE(got);
  EXPECT_EQ(FormatSddl(*got), "S:P(AU;SA;0x10027;;;WD)");
  EXPECT_EQ(Text("C:\\Moved", kSaclSecurityInformation), "S:P(AU;SA;0x10027;;;WD)");

  auto missing = OpenObjectItself("C:\\Nope", rights::kReadControl);
  ASSERT_THAT(missing, HasCode(codes::kFileNotFound));
  // The two errors differ by what is absent: the last part of the path gives file not found, a
  // missing parent folder gives path not found.
  auto noPath = GetNamedSecurityInfo("C:\\Nope\\x.txt", SeObjectType::FileObject, kDaclSecurityInformation);
  ASSERT_THAT(noPath, HasCode(codes::kPathNotFound));
}

// The names of a host file's extended attributes that the person (uid 1000) sees, as `getfattr -d
// -m -` lists them to a program of theirs.
std::vector<std::string> attributesSeenByThePerson(const std::string& host) {
  std::vector<std::string> names;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {"(no pipe)"};
  // The listing runs in a child because dropping to uid 1000 can't be undone; the test process has
  // to stay root.
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    // The group goes first, since after setuid the process no longer has the right to change it.
    if (setgid(1000) != 0 || setuid(1000) != 0) _exit(1);
    char buf[4096];
    ssize_t n = llistxattr(host.c_str(), buf, sizeof buf);
    if (n > 0 && write(pipeFds[1], buf, static_cast<std::size_t>(n)) != n) _exit(1);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or print twice.
    _exit(n >= 0 ? 0 : 1);
  }
  // The parent's copy of the write end must be closed, or the read loop would never see the end of
  // the data.
  close(pipeFds[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Failures come back as a made-up name, so they can't be mistaken for a file without attributes.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"(not listed)"};
  // The kernel returns names each ended by a NUL. For "user.a" and "user.b" that is 14 bytes: at
  // goes 0, 7, 14 and stops at the size.
  for (std::size_t at = 0; at < all.size(); at = all.find('\0', at) + 1) names.push_back(all.c_str() + at);
  return names;
}

// A file's audit list is the system's, as Windows shows a SACL only to holders of the security
// privilege: the person who owns the file sees no attribute of it, while the system reads it back.
// One kept where the owner reads it by an older version is moved there at the system's next look.
TEST_F(SecInfoTest, AuditListsAreKeptWhereOnlyTheSystemReadsThem) {
  if (geteuid() != 0) GTEST_SKIP() << "the system's own attributes and a person's view need root";
  ASSERT_EQ(chmod(root().c_str(), 0711), 0);  // the person passes through to the files
  AddPerson("alex", 1000, false);
  ASSERT_TRUE(MkdirAll("C:\\Data"));
  ASSERT_TRUE(WriteFile("C:\\Data\\bait.txt", "b"));
  ASSERT_TRUE(WriteFile("C:\\Data\\old.txt", "o"));
  for (const char* f : {"C:\\Data\\bait.txt", "C:\\Data\\old.txt"})
    ASSERT_EQ(chown(Host(f).c_str(), 1000, 1000), 0);
  Set("C:\\Data\\bait.txt", kSaclSecurityInformation | kProtectedSaclSecurityInformation, "S:(AU;SA;0x10027;;;WD)");
  EXPECT_EQ(Text("C:\\Data\\bait.txt", kSaclSecurityInformation), "S:P(AU;SA;0x10027;;;WD)");
  // Linux shows attributes in the trusted namespace only to a process with CAP_SYS_ADMIN, so the
  // owner's listing comes back empty although the audit list is there.
  EXPECT_EQ(attributesSeenByThePerson(Host("C:\\Data\\bait.txt")), std::vector<std::string>{});

  // An owner's access list stays where the owner reads it.
  Set("C:\\Data\\bait.txt", kDaclSecurityInformation, "D:(A;;FA;;;SY)(A;;FA;;;" + SidOfUid(1000).str() + ")");
  EXPECT_EQ(attributesSeenByThePerson(Host("C:\\Data\\bait.txt")), std::vector<std::string>{"user.veq.sd"});
  EXPECT_EQ(Text("C:\\Data\\bait.txt", kSaclSecurityInformation), "S:P(AU;SA;0x10027;;;WD)");

  const std::string old = "S:P(AU;SA;0x10027;;;WD)";
  // Written with a raw call to build the old layout; going through Set would store the list in its
  // present place.
  ASSERT_EQ(setxattr(Host("C:\\Data\\old.txt").c_str(), "user.veq.sd", old.data(), old.size(), 0), 0);
  // This read does the move as a side effect, so the order of the next two checks matters: first
  // that the owner's attribute is gone, then that a second read finds the list in its new place.
  EXPECT_EQ(Text("C:\\Data\\old.txt", kSaclSecurityInformation), old);
  EXPECT_EQ(attributesSeenByThePerson(Host("C:\\Data\\old.txt")), std::vector<std::string>{});
  EXPECT_EQ(Text("C:\\Data\\old.txt", kSaclSecurityInformation), old) << "kept through the move";
}

// The system reading its list of audited files moves each listed file's and folder's audit list
// that an older version kept where the owner reads it, before anything else looks at them.
TEST_F(SecInfoTest, AuditListsAnOlderVersionLeftAreMovedWhenTheListIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "the system's own attributes and a person's view need root";
  ASSERT_EQ(chmod(root().c_str(), 0711), 0);  // the person passes through to the files
  AddPerson("alex", 1000, false);
  ASSERT_TRUE(MkdirAll("C:\\Data\\Tree"));
  ASSERT_TRUE(WriteFile("C:\\Data\\bait.txt", "b"));
  Set("C:\\Data\\bait.txt", kSaclSecurityInformation | kProtectedSaclSecurityInformation, "S:(AU;SA;0x10027;;;WD)");
  Set("C:\\Data\\Tree", kSaclSecurityInformation | kProtectedSaclSecurityInformation, "S:(AU;OICIIOSA;0x6;;;WD)");
  for (const char* f : {"C:\\Data\\bait.txt", "C:\\Data\\Tree"}) {
    const std::string h = Host(f);
    ASSERT_EQ(chown(h.c_str(), 1000, 1000), 0);
    // Where an older version kept it: in the attribute the owner reads.
    char v[512];
    // The stored bytes are copied as they are, so the setup doesn't depend on how a list is
    // encoded.
    ssize_t n = getxattr(h.c_str(), "trusted.veq.sacl", v, sizeof v);
    ASSERT_GT(n, 0) << f;
    ASSERT_EQ(setxattr(h.c_str(), "user.veq.sd", v, static_cast<std::size_t>(n), 0), 0);
    ASSERT_EQ(removexattr(h.c_str(), "trusted.veq.sacl"), 0);
    // Confirms that the old layout is really in place; otherwise the final check could pass
    // without anything having been moved.
    ASSERT_EQ(attributesSeenByThePerson(h), std::vector<std::string>{"user.veq.sd"}) << f;
  }
  // This call has to do the move by itself. Reading either file with Text beforehand would move
  // its list too and hide a failure here.
  ASSERT_TRUE(linux_impl::ReadAuditedFiles());
  for (const char* f : {"C:\\Data\\bait.txt", "C:\\Data\\Tree"})
    EXPECT_EQ(attributesSeenByThePerson(Host(f)), std::vector<std::string>{}) << f;
}

// A file handed to a person carries the person's group, as one they made there does; a file of
// theirs that changes hands back and forth keeps the group it has.
TEST_F(SecInfoTest, AFileHandedToAPersonTakesTheirGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a file over needs root";
  passwd* pw = getpwuid(1000);
  if (!pw) GTEST_SKIP() << "no account 1000 on this machine";
  auto alex = AddPerson("alex", 1000, false);
  ASSERT_TRUE(MkdirAll("C:\\Data"));
  ASSERT_TRUE(WriteFile("C:\\Data\\bait.txt", "b"));
  ASSERT_TRUE(WriteFile("C:\\Data\\theirs.txt", "t"));
  // Group 4242 is neither root's nor likely the person's own, so a group reset by the owner change
  // would show.
  ASSERT_EQ(chown(Host("C:\\Data\\theirs.txt").c_str(), 1000, 4242), 0);
  // bait.txt passes from root to the person, while theirs.txt already belongs to uid 1000 and
  // keeps its owner.
  for (const char* f : {"C:\\Data\\bait.txt", "C:\\Data\\theirs.txt"}) Set(f, kOwnerSecurityInformation, "O:" + alex.sid.str());
  struct stat st;
  ASSERT_EQ(stat(Host("C:\\Data\\bait.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, pw->pw_gid);
  ASSERT_EQ(stat(Host("C:\\Data\\theirs.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4242u);
}

TEST_F(SecInfoTest, SaclsNeedTheSecurityPrivilege) {
  ASSERT_TRUE(MkdirAll("C:\\Data"));
  Token person;
  person.userSid = SidOfUid(1000);
  OverrideCurrentTokenForTests(person);
  EXPECT_FALSE(PrivilegeEnabled("SeSecurityPrivilege"));
  // Asking for a privilege the token lacks is no error: the call succeeds and its value is false.
  // SeChangeNotifyPrivilege on the next line is granted to this same token.
  EXPECT_FALSE(*AdjustTokenPrivilege(*LookupPrivilegeValue("SeSecurityPrivilege")));
  EXPECT_TRUE(*AdjustTokenPrivilege(*LookupPrivilegeValue("SeChangeNotifyPrivilege")));
  // Three separate ways to audit data, by path, through the policy and by handle, have to refuse
  // with the same code.
  for (auto r : {GetNamedSecurityInfo("C:\\Data", SeObjectType::FileObject, kSaclSecurityInformation).error(),
                 AuditQuerySystemPolicy("{0CCE921D-69AE-11D9-BED3-505054503030}").error(),
                 OpenObjectItself("C:\\Data", rights::kAccessSystemSecurity).error()})
    EXPECT_EQ(r.code(), codes::kPrivilegeNotHeld);
  EXPECT_TRUE(GetNamedSecurityInfo("C:\\Data", SeObjectType::FileObject, kDaclSecurityInformation));
  // The override outlives this test if left in place, so it is lifted; the process's own token
  // then still has the privilege enabled by SetUp.
  OverrideCurrentTokenForTests(std::nullopt);
  EXPECT_TRUE(PrivilegeEnabled("SeSecurityPrivilege"));
  EXPECT_EQ(LookupPrivilegeValue("SeBogusPrivilege").error().code(), kErrorNoSuchPrivilege);
}

TEST_F(SecInfoTest, RegistryKeysInheritFromTheirParents) {
  ASSERT_TRUE(RegCreateKey("HKU\\S-1-5-21-1-2-3-1000\\Software\\A\\B"));
  Set("USERS\\S-1-5-21-1-2-3-1000\\Software\\A", kSaclSecurityInformation, "S:(AU;CISA;0x2;;;WD)",
      SeObjectType::RegistryKey);
  // Keys are containers, so CI alone carries the entry to B. The key is written under USERS and
  // read under HKU, which name the same hive.
  EXPECT_EQ(Text("HKU\\S-1-5-21-1-2-3-1000\\Software\\A\\B", kSaclSecurityInformation, SeObjectType::RegistryKey),
            "S:(AU;CIIDSA;0x2;;;WD)");
  // RegSetKeySecurity stores what it is given, ID entries and all.
  ASSERT_TRUE(RegSetKeySecurity("USERS\\S-1-5-21-1-2-3-1000\\Software\\A\\B", kSaclSecurityInformation,
                                *ParseSddl("S:(AU;CIIDSA;0x2;;;WD)(AU;SA;0x4;;;WD)")));
  EXPECT_EQ(Text("USERS\\S-1-5-21-1-2-3-1000\\Software\\A\\B", kSaclSecurityInformation, SeObjectType::RegistryKey),
            "S:(AU;CIIDSA;0x2;;;WD)(AU;SA;0x4;;;WD)");
  // A missing key reports file not found, the same code as a missing file.
  auto missing = GetNamedSecurityInfo("USERS\\S-1-5-21-1-2-3-1000\\Nope", SeObjectType::RegistryKey,
                                      kSaclSecurityInformation);
  ASSERT_THAT(missing, HasCode(codes::kFileNotFound));
}

TEST_F(SecInfoTest, AuditPolicyModel) {
  const std::string fs = "{0cce921d-69ae-11d9-bed3-505054503030}";
  EXPECT_EQ(*AuditQuerySystemPolicy(fs), 0u);
  ASSERT_TRUE(AuditSetSystemPolicy(fs, kPolicyAuditEventSuccess));
  ASSERT_TRUE(AuditSetSystemPolicy(fs, kPolicyAuditEventFailure));
  // Success is 1 and failure is 2, and the second write kept the first, giving 3. The query spells
  // the GUID in capitals, so case must not matter.
  EXPECT_EQ(*AuditQuerySystemPolicy("{0CCE921D-69AE-11D9-BED3-505054503030}"), 3u);  // writes add
  ASSERT_TRUE(AuditSetSystemPolicy(fs, kPolicyAuditEventNone));
  EXPECT_EQ(*AuditQuerySystemPolicy(fs), 0u);
  // None is a flag of its own that resets the setting rather than being stored: combined with
  // Failure it leaves just 2.
  ASSERT_TRUE(AuditSetSystemPolicy(fs, kPolicyAuditEventNone | kPolicyAuditEventFailure));
  EXPECT_EQ(*AuditQuerySystemPolicy(fs), 2u);
  // A neighbouring GUID, differing in one digit, is unaffected by the writes above.
  EXPECT_EQ(*AuditQuerySystemPolicy("{0CCE921E-69AE-11D9-BED3-505054503030}"), 0u);
  EXPECT_THAT(AuditQuerySystemPolicy("0CCE921D"), HasCode(codes::kInvalidParameter));
  EXPECT_THAT(AuditSetSystemPolicy(fs, 8), HasCode(codes::kInvalidParameter));
}

TEST_F(SecInfoTest, AccountsBySid) {
  auto alex = AddPerson("alex", 1000, false);
  auto admin = AddPerson("ada", 1001, true);
  EXPECT_EQ(LookupAccountSid(alex.sid)->use, SidNameUse::User);
  EXPECT_EQ(LookupAccountSid(kAdministratorsSid)->use, SidNameUse::Alias);
  EXPECT_EQ(LookupAccountSid(kTrustedInstallerSid)->name, "TrustedInstaller");
  // No account was added for uid 4242, so its SID is well formed but maps to nobody; the group
  // query further down fails for it too.
  EXPECT_EQ(LookupAccountSid(SidOfUid(4242)).error().code(), kErrorNoneMapped);
  auto has = [](const std::vector<Sid>& v, const Sid& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  // The last argument of AddPerson decides this: false for alex, true for ada. LocalSystem counts
  // as an administrator without being added.
  EXPECT_FALSE(has(*AuthzGroupSids(alex.sid), kAdministratorsSid));
  EXPECT_TRUE(has(*AuthzGroupSids(admin.sid), kAdministratorsSid));
  EXPECT_TRUE(has(*AuthzGroupSids(kLocalSystemSid), kAdministratorsSid));
  EXPECT_FALSE(AuthzGroupSids(SidOfUid(4242)));
  // Cloud-directory accounts.
  ASSERT_TRUE(AddDirectoryAccount("kim", S("S-1-12-1-1-2-3-4"), true));
  // The same call with an S-1-5-21 SID is refused, and the lookup below still finds kim under the
  // S-1-12-1 one.
  EXPECT_FALSE(AddDirectoryAccount("kim", S("S-1-5-21-1-2-3-4"), true));
  auto kim = LookupAccountSid(S("S-1-12-1-1-2-3-4"));
  ASSERT_TRUE(kim);
  EXPECT_EQ(kim->domain + "\\" + kim->name, "AzureAD\\kim");
  EXPECT_EQ(kim->use, SidNameUse::User);
  EXPECT_TRUE(has(*AuthzGroupSids(S("S-1-12-1-1-2-3-4")), kAdministratorsSid));
}

}  // namespace
}  // namespace veq::platform
