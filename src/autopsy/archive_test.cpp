// Archive recognition and listing on real archives that the archive tools make here, the ZIP
// directory reader on hostile directories, the known-file matcher and the work budget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "autopsy/internal.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::autopsy::detail {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using ::veq::testing::IsOk;

// The name goes into a shell command unquoted, so pass plain tool names.
bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and the test would run on.
#define NEED(tool) \
  if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)"

// A failed ASSERT leaves this helper but not the calling test, which goes on with whatever files
// exist.
void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

// A file that cannot be opened reads as an empty string, so callers check for expected content
// before they index into it.
std::string readHost(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void writeHost(const std::string& p, std::string_view bytes) {
  fs::create_directories(fs::path(p).parent_path());
  // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
  // before a tool is started on them.
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on each run. Such bytes
// hardly compress, which the tests that compare sizes rely on.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

std::vector<std::string> names(const listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.Name);
  return out;
}

// File entries as libzip sees them: name and size.
std::vector<std::string> libzipFiles(const std::string& host) {
  int err = 0;
  zip_t* z = zip_open(host.c_str(), ZIP_RDONLY, &err);
  // A failure becomes a line that matches no real entry, so the comparison fails with a readable
  // reason instead of looking like an empty archive.
  if (!z) return {"libzip could not open it"};
  std::vector<std::string> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    // The raw flag returns names as stored, without conversion to UTF-8, so they can be compared
    // byte for byte with ours.
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) continue;
    std::string n = st.name;
    if (!n.ends_with('/')) out.push_back(n + " " + std::to_string(st.size));
  }
  zip_close(z);
  return out;
}

// File entries as python's zipfile sees them.
std::vector<std::string> pythonFiles(const std::string& host, const std::string& scratch) {
  std::string out = scratch + "/py-list.txt";
  // The real line breaks end Python statements, while the doubled backslash leaves an escape for
  // Python to read. Both paths stand in single quotes and so must not contain one.
  std::string cmd = "python3 -c \"import sys, zipfile\nwith open(sys.argv[2], 'w') as o:\n"
                    "  for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                    "    if not i.is_dir(): o.write(i.filename + ' ' + str(i.file_size) + '\\n')\" '" +
                    host + "' '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return {"python could not read it"};
  std::vector<std::string> lines;
  std::ifstream f(out);
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

// Uses the same "name size" form as libzipFiles and pythonFiles, so the three lists compare
// directly.
std::vector<std::string> ours(const listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.Name + " " + std::to_string(e.Size));
  return out;
}

class ArchiveTest : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    src = Host("C:\\src");
    out = Host("C:\\out");
    fs::create_directories(src);
    fs::create_directories(out);
  }

  // Takes the Windows path of a file that was written through its host path. Each call makes a
  // matcher without known files and with a budget of its own, so listings in one test don't use up
  // each other's allowance.
  listing list(const std::string& winPath, const std::string& kind) {
    auto k = newKnown({}, {}, {});
    return k->listArchive(winPath, kind);
  }

  // Host paths of C:\src and C:\out, for the shell tools and the file helpers.
  std::string src, out;
};

// ---- ZIP ----

TEST_F(ArchiveTest, ZipListsAgreeWithLibzipAndPython) {
  NEED("zip");
  writeHost(src + "/a.txt", "alpha");
  // 70000 is more than 16 bits hold, so a size cut to 16 bits would show as 4464.
  writeHost(src + "/sub/b.bin", randomBytes(70000, 1));
  writeHost(src + "/sub/deeper/c.txt", "");
  run("cd '" + src + "' && zip -q -r '" + out + "/plain.zip' .");
  EXPECT_EQ(archiveKind("C:\\out\\plain.zip"), "zip");
  auto l = list("C:\\out\\plain.zip", "zip");
  EXPECT_FALSE(l.err) << l.err->message();
  // The order follows the tool's walk through the folder, so it is left open. The literal list
  // below also catches a mistake that the other readers might share.
  EXPECT_THAT(ours(l), UnorderedElementsAreArray(libzipFiles(out + "/plain.zip")));
  EXPECT_THAT(ours(l), UnorderedElementsAreArray(pythonFiles(out + "/plain.zip", out)));
  EXPECT_THAT(ours(l), UnorderedElementsAreArray({"a.txt 5", "sub/b.bin 70000", "sub/deeper/c.txt 0"}));
}

TEST_F(ArchiveTest, Zip64FromPython) {
  NEED("python3");
  // Lowering the limits makes zipfile write the 64-bit forms for everything: extra fields in the
  // directory, the ZIP64 end record and its locator.
  run("python3 -c \"import sys, zipfile\nzipfile.ZIP64_LIMIT = 0\nzipfile.ZIP_FILECOUNT_LIMIT = 0\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n  z.writestr('one.txt', b'1' * 300)\n"
      "  z.writestr('dir/', b'')\n  z.writestr('dir/two.bin', b'2' * 5000)\" '" +
      out + "/z64.zip'");
  std::string bytes = readHost(out + "/z64.zip");
  // These two guard the test's own premise: without the 64-bit records it would pass on an
  // ordinary archive and prove nothing.
  ASSERT_NE(bytes.find(std::string_view("PK\x06\x07", 4)), std::string::npos) << "no ZIP64 locator";
  ASSERT_NE(bytes.find(std::string_view("PK\x06\x06", 4)), std::string::npos) << "no ZIP64 end record";
  auto l = list("C:\\out\\z64.zip", "zip");
  EXPECT_FALSE(l.err) << l.err->message();
  // The "dir/" entry is left out, and the files keep the order in which they were written.
  EXPECT_THAT(ours(l), ElementsAre("one.txt 300", "dir/two.bin 5000"));
  EXPECT_THAT(ours(l), UnorderedElementsAreArray(libzipFiles(out + "/z64.zip")));
  EXPECT_THAT(ours(l), UnorderedElementsAreArray(pythonFiles(out + "/z64.zip", out)));
}

TEST_F(ArchiveTest, ZipShapes) {
  NEED("python3");
  run("python3 -c \"import zipfile, sys\nzipfile.ZipFile(sys.argv[1], 'w').close()\" '" + out + "/empty.zip'");
  run("python3 -c \"import zipfile, sys\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "  [z.writestr(n, n * 3) for n in ('a', 'b', 'c')]\" '" +
      out + "/three.zip'");
  std::string three = readHost(out + "/three.zip");
  // Searched from the back, because the end record is the last structure in the archive. The edits
  // below count from its first byte.
  std::size_t end = three.rfind(std::string_view("PK\x05\x06", 4));
  ASSERT_NE(end, std::string::npos);

  // A program with an archive behind it: no archive by its first bytes, yet its directory reads.
  writeHost(out + "/sfx.exe", "MZ" + randomBytes(3000, 2) + three);
  // The end record claims a comment longer than the bytes after it.
  std::string longComment = three;
  // Offset 20 is the low byte of the comment length. It now claims 100 bytes where none follow.
  longComment[end + 20] = 100;
  writeHost(out + "/comment.zip", longComment);
  // One record more than the directory holds.
  std::string counted = three;
  // Offsets 8 and 10 hold the record count for this disk and in total. Both go from 3 to 4; their
  // high bytes stay zero.
  counted[end + 8] = counted[end + 10] = 4;
  writeHost(out + "/count.zip", counted);

  // An archive without entries is just the end record, whose fixed part is 22 bytes.
  EXPECT_EQ(readHost(out + "/empty.zip").size(), 22u);
  EXPECT_EQ(archiveKind("C:\\out\\empty.zip"), "zip");
  auto empty = list("C:\\out\\empty.zip", "zip");
  EXPECT_FALSE(empty.err);
  EXPECT_THAT(empty.entries, IsEmpty());

  EXPECT_EQ(archiveKind("C:\\out\\sfx.exe"), "");
  // The 3002 bytes in front shift the directory away from its recorded offset, so it has to be
  // located from the end record's own place.
  auto sfx = list("C:\\out\\sfx.exe", "zip");
  EXPECT_FALSE(sfx.err) << sfx.err->message();
  EXPECT_THAT(names(sfx), ElementsAre("a", "b", "c"));

  auto comment = list("C:\\out\\comment.zip", "zip");
  ASSERT_TRUE(comment.err);
  EXPECT_EQ(comment.err->message(), kNotZip);

  auto count = list("C:\\out\\count.zip", "zip");
  ASSERT_TRUE(count.err);
  EXPECT_EQ(count.err->message(), kShortZip);
  // The three entries read before the directory ran out are kept along with the error.
  EXPECT_THAT(names(count), ElementsAre("a", "b", "c"));
}

TEST_F(ArchiveTest, SixHundredFilesListFiveHundredAndFoldersNeitherListedNorCounted) {
  NEED("zip");
  for (int i = 0; i < 600; ++i) writeHost(src + "/d/f" + std::to_string(i), "x");
  // Naming the folder makes zip store an entry for "d/" too. With 500 listed and 100 more the sum
  // is 600, so that entry was not counted.
  run("cd '" + src + "' && zip -q -r '" + out + "/many.zip' d");
  auto l = list("C:\\out\\many.zip", "zip");
  EXPECT_FALSE(l.err);
  EXPECT_EQ(l.entries.size(), 500u);
  EXPECT_EQ(l.more, 100);
  for (const auto& e : l.entries) EXPECT_FALSE(e.Name.ends_with('/')) << e.Name;
}

// A directory built by hand: every offset and size in it is the attacker's.
struct zipBuilder {
  // The directory headers written so far, back to back. Its length is the true directory size,
  // which a test may pass to build or replace with another value.
  std::string dir;
  std::uint16_t count = 0;
  // Writes the low byte first, as ZIP requires, and drops anything above 16 bits: 0x5455 becomes
  // the bytes 55 54.
  static void u16(std::string& s, std::uint32_t v) { s += static_cast<char>(v & 0xff), s += static_cast<char>(v >> 8 & 0xff); }
  static void u32(std::string& s, std::uint32_t v) { u16(s, v & 0xffff), u16(s, v >> 16); }
  static void u64(std::string& s, std::uint64_t v) { u32(s, static_cast<std::uint32_t>(v)), u32(s, static_cast<std::uint32_t>(v >> 32)); }
  void entry(const std::string& name, std::uint32_t usize, const std::string& extra = {}) {
    std::string h = std::string("PK\x01\x02", 4);
    // Versions, flags, method, time and date, checksum, then the compressed and the full size. The
    // order and widths are the format's; one field too many or too few would shift the rest.
    u16(h, 20), u16(h, 20), u16(h, 0), u16(h, 0), u32(h, 0), u32(h, 0xdeadbeef), u32(h, usize), u32(h, usize);
    u16(h, static_cast<std::uint32_t>(name.size())), u16(h, static_cast<std::uint32_t>(extra.size())), u16(h, 0);
    u16(h, 0), u16(h, 0), u32(h, 0), u32(h, 0);
    // The fixed part is 46 bytes, so "ok.txt" without extra data makes a header of 52.
    dir += h + name + extra;
    ++count;
  }
  // The archive: some bytes, the directory, the end record with the given fields.
  std::string build(std::uint32_t size, std::uint32_t offset, std::uint16_t records, std::string before = "data") {
    std::string eocd = std::string("PK\x05\x06", 4);
    // The size, offset and record count are written as given and never compared with dir, which
    // lets a case state false ones. The true offset is the length of the bytes in front, 4 by
    // default.
    u16(eocd, 0), u16(eocd, 0), u16(eocd, records), u16(eocd, records), u32(eocd, size), u32(eocd, offset), u16(eocd, 0);
    return before + dir + eocd;
  }
};

TEST(ZipDirectory, HostileFieldsAreRefusedNotFollowed) {
  zipBuilder z;
  z.entry("ok.txt", 5);
  // Here 52, so the plain case is 4 + 52 + 22 = 78 bytes. The end record starts at 56, and 56 - 52
  // gives the directory's real place, 4, whatever the offset field says.
  const std::uint32_t dirSize = static_cast<std::uint32_t>(z.dir.size());
  struct {
    const char* name;
    std::string bytes;
    std::string want;  // error text, "" for a listing of ok.txt
  } cases[] = {
      {"good", z.build(dirSize, 4, 1), ""},
      {"directory larger than the file", z.build(0xFFFFFF00, 4, 1), std::string(kNotZip)},
      {"offset past the end (taken from the end record's place)", z.build(dirSize, 0x7FFFFFF0, 1), ""},
      {"offset too early (data in front)", z.build(dirSize, 0, 1, "prefixdata"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    memReader r(c.bytes);
    budget b;
    std::vector<std::string> got;
    // The callback receives entries one at a time, so got would also show names delivered before
    // an error.
    auto s = zipEntries(r, static_cast<std::int64_t>(c.bytes.size()), b, [&](const zipEntry& e) { got.push_back(e.name); });
    if (c.want.empty()) {
      EXPECT_THAT(s, IsOk());
      EXPECT_THAT(got, ElementsAre("ok.txt"));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    }
  }

  // A ZIP64 locator naming a record beyond 2^62, and one beyond the file.
  for (auto [at, want] : {std::pair{(std::uint64_t{1} << 62) + 1, std::string(kNotZip)},
                          std::pair{std::uint64_t{1} << 40, std::string("unexpected end of file")}}) {
    // Fields filled with ones mean that the real values are in the ZIP64 records, which sends the
    // reader to the locator.
    std::string bytes = z.build(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF);
    std::string loc = std::string("PK\x06\x07", 4);
    zipBuilder::u32(loc, 0), zipBuilder::u64(loc, at), zipBuilder::u32(loc, 1);
    // The locator is 20 bytes and must stand directly before the 22-byte end record, hence the
    // insertion point.
    bytes.insert(bytes.size() - 22, loc);
    memReader r(bytes);
    budget b;
    auto s = zipEntries(r, static_cast<std::int64_t>(bytes.size()), b, [](const zipEntry&) {});
    ASSERT_FALSE(s) << at;
    // The file has 98 bytes. 2^62 + 1 is refused as a value, while 2^40 passes that test and fails
    // when the read finds nothing there.
    EXPECT_EQ(s.error().message(), want);
  }

  // Extra fields: one that runs past its end stops the walk; a ZIP64 field too short is refused.
  zipBuilder bad;
  std::string overlong;
  // The field claims 200 bytes and has 2. The entry's size, 7, is in the fixed header, so it can
  // be read without this field.
  zipBuilder::u16(overlong, 0x5455), zipBuilder::u16(overlong, 200), overlong += "xx";
  bad.entry("overlong.txt", 7, overlong);
  std::string shortZ64;
  // The size of all ones says that the real one is in the ZIP64 field, but a 64-bit size needs 8
  // bytes and the field has 4.
  zipBuilder::u16(shortZ64, 0x0001), zipBuilder::u16(shortZ64, 4), zipBuilder::u32(shortZ64, 1);
  bad.entry("short.bin", 0xFFFFFFFF, shortZ64);
  // The reader covers the bare headers without an end record. Both calls share its position, so
  // the first must consume exactly its 64 bytes (46 + 12 + 6) for the second to start on a header.
  memReader r1(bad.dir);
  auto e1 = readZipDirEntry(r1);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->name, "overlong.txt");
  EXPECT_EQ(e1->size, 7u);
  auto e2 = readZipDirEntry(r1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message(), kNotZip);
}

TEST(ZipDirectory, NamesStayBytes) {
  zipBuilder z;
  // Holds bytes that are not valid UTF-8 and a control character; the listing must neither replace
  // nor drop them.
  const std::string name = std::string("caf\xe9\xff\x01.txt");
  z.entry(name, 1);
  std::string bytes = z.build(static_cast<std::uint32_t>(z.dir.size()), 4, 1);
  memReader r(bytes);
  known k;
  auto l = k.listZip(r, static_cast<std::int64_t>(bytes.size()));
  EXPECT_THAT(names(l), ElementsAre(name));
}

// ---- tar ----

TEST_F(ArchiveTest, TarPaxGnuAndGzip) {
  NEED("bsdtar");
  // At 124 characters the name exceeds the 100-byte name field of a tar header, so the pax and GNU
  // formats each store it in their own extension.
  const std::string longName = std::string(120, 'n') + ".txt";
  const std::string utf8 = "sub/caf\xc3\xa9.txt";
  writeHost(src + "/" + longName, "long");
  writeHost(src + "/" + utf8, "utf8");
  writeHost(src + "/sub/plain.txt", "plain");
  fs::create_directories(src + "/emptydir");
  fs::create_symlink("plain.txt", src + "/sub/link");
  fs::create_hard_link(src + "/sub/plain.txt", src + "/hard.txt");
  run("bsdtar --format pax -cf '" + out + "/pax.tar' -C '" + src + "' .");
  run("bsdtar --format gnutar -cf '" + out + "/gnu.tar' -C '" + src + "' .");
  run("bsdtar -czf '" + out + "/all.tar.gz' -C '" + src + "' .");
  // A hard-linked pair is stored once as a file and once as a link (which name gets the file is
  // the tool's choice); the folder, the link and the second name are not listed.
  for (auto [file, kind] : {std::pair{"pax.tar", "tar"}, {"gnu.tar", "tar"}, {"all.tar.gz", "tar.gz"}}) {
    SCOPED_TRACE(file);
    std::string path = std::string("C:\\out\\") + file;
    EXPECT_EQ(archiveKind(path), kind);
    auto l = list(path, kind);
    EXPECT_FALSE(l.err) << l.err->message();
    auto got = names(l);
    // Three files: the long name, the UTF-8 name and one of the hard-linked pair. The superset
    // check below leaves open which of the pair it is.
    EXPECT_EQ(got.size(), 3u);
    EXPECT_THAT(got, ::testing::IsSupersetOf({"./" + longName, "./" + utf8}));
  }
}

TEST_F(ArchiveTest, GzipThatIsNoTarAndDamagedGzip) {
  NEED("python3");
  writeHost(src + "/words.txt", std::string(5000, 'w'));
  run("python3 -c \"import gzip, sys\nopen(sys.argv[2], 'wb').write(gzip.compress(open(sys.argv[1], 'rb').read()))\" '" +
      src + "/words.txt' '" + out + "/words.gz'");
  // The kind is passed in because the first bytes tell that a file is gzip, not that a tar is
  // inside; that shows only after decompression.
  auto l = list("C:\\out\\words.gz", "tar.gz");
  ASSERT_TRUE(l.err);
  EXPECT_THAT(l.entries, IsEmpty());
  std::string damaged = readHost(out + "/words.gz");
  // The third byte of a gzip header is the compression method, and deflate is 8.
  damaged[2] = 9;  // not deflate
  writeHost(out + "/damaged.gz", damaged);
  auto d = list("C:\\out\\damaged.gz", "tar.gz");
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err->message(), "gzip: invalid header");
}

TEST_F(ArchiveTest, KindsByFirstBytes) {
  // 257 + 5 + 250 makes one full tar block of 512 bytes, with the "ustar" mark at its place in the
  // header.
  writeHost(out + "/ustar.tar", std::string(257, '\0') + "ustar" + std::string(250, '\0'));
  // The explicit length keeps the closing zero byte, at which a plain C string would end.
  writeHost(out + "/rar5.rar", std::string_view("Rar!\x1a\x07\x01\x00", 8));
  writeHost(out + "/short", "PK\x03");
  writeHost(out + "/gz", "\x1f\x8b");
  EXPECT_EQ(archiveKind("C:\\out\\ustar.tar"), "tar");
  EXPECT_EQ(archiveKind("C:\\out\\rar5.rar"), "rar");
  EXPECT_EQ(archiveKind("C:\\out\\short"), "");
  EXPECT_EQ(archiveKind("C:\\out\\gz"), "tar.gz");
  EXPECT_EQ(archiveKind("C:\\out\\missing"), "");
  // Asked with have instead of NEED, so the checks above still count on a machine without the
  // tool.
  if (have("7zz")) {
    writeHost(src + "/x.txt", "seven");
    run("7zz a -bd '" + out + "/x.7z' '" + src + "/x.txt'");
    EXPECT_EQ(archiveKind("C:\\out\\x.7z"), "7z");
  }
}

// ---- budget ----

TEST(Budget, TimeRunsFromTheFirstCheckAndSpentStaysSpent) {
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock is a lambda that reads t by reference, so moving t moves the budget's time without
  // any waiting.
  budget b([&] { return t; });
  t += std::chrono::minutes(5);  // made long before it is first asked
  EXPECT_TRUE(b.ok());
  t += std::chrono::milliseconds(29999);
  EXPECT_TRUE(b.ok());
  // Exactly 30 seconds after the first check the time is up; one millisecond earlier it was not.
  t += std::chrono::milliseconds(1);
  auto s = b.ok();
  ASSERT_FALSE(s);
  EXPECT_TRUE(spent(s.error()));
  EXPECT_EQ(s.error().message(),
            "VEQ goes through at most 2 GB, 100000 archive entries and 30 seconds' worth of what a program left, in all");
  // Only 20 seconds have now passed since the first check, yet the budget stays refused.
  t -= std::chrono::seconds(10);
  EXPECT_FALSE(b.ok());
}

TEST(Budget, TheHundredThousandthEntryStopsAListingUnderWay) {
  zipBuilder z;
  for (int i = 0; i < 10; ++i) z.entry("f" + std::to_string(i), 1);
  std::string bytes = z.build(static_cast<std::uint32_t>(z.dir.size()), 4, 10);
  known k;
  // Uses up all but four entries, so the listing of ten gets four names and is stopped at the
  // fifth.
  for (int i = 0; i < kBudgetEntries - 4; ++i) ASSERT_TRUE(k.budget.entry());
  memReader r(bytes);
  auto l = k.listZip(r, static_cast<std::int64_t>(bytes.size()));
  ASSERT_TRUE(l.err);
  EXPECT_TRUE(spent(*l.err));
  EXPECT_EQ(l.entries.size(), 4u);
  // This test creates no such file, so an error about the budget rather than the file shows that
  // the budget decides first.
  auto again = k.listArchive("C:\\anything.zip", "zip");
  ASSERT_TRUE(again.err);
  EXPECT_TRUE(spent(*again.err));
}

TEST_F(ArchiveTest, GzipBytesAreChargedCompressedAndDecompressed) {
  NEED("bsdtar");
  // Noise keeps the gzip file close to the size of the tar, so the compressed side of the charge
  // is too large to be missed.
  writeHost(src + "/noise.bin", randomBytes(1 << 20, 3));
  run("bsdtar -cf '" + out + "/n.tar' -C '" + src + "' noise.bin");
  run("bsdtar -czf '" + out + "/n.tar.gz' -C '" + src + "' noise.bin");
  auto charged = [&](const std::string& path, const std::string& kind) {
    auto k = newKnown({}, {}, {});
    auto l = k->listArchive(path, kind);
    EXPECT_FALSE(l.err);
    EXPECT_THAT(names(l), ElementsAre("noise.bin"));
    // Each call has a new budget, so what is gone from the full amount was spent on this one
    // listing.
    return kBudgetBytes - k->budget.bytes();
  };
  auto tarSize = static_cast<std::int64_t>(fs::file_size(out + "/n.tar"));
  auto gzSize = static_cast<std::int64_t>(fs::file_size(out + "/n.tar.gz"));
  std::int64_t plain = charged("C:\\out\\n.tar", "tar");
  std::int64_t gz = charged("C:\\out\\n.tar.gz", "tar.gz");
  EXPECT_GE(plain, 1 << 20);
  EXPECT_LE(plain, tarSize);
  // Each byte through the decompressor is charged once on the way in and once on the way out.
  EXPECT_GE(gz, plain + (1 << 20));
  // Charging either side twice would go over this sum.
  EXPECT_LE(gz, tarSize + gzSize);
}

// Each archive gets a share of the budget: a decoy of zeros stops at its share and leaves the
// rest for the archive the program really made, whichever comes first.
TEST_F(ArchiveTest, ADecoyOfZerosSpendsOnlyItsShareOfTheBudget) {
  NEED("bsdtar");
  // 4 MiB of zeros shrink to a few kilobytes, so it is the decompressed side that reaches the
  // limit.
  writeHost(src + "/zeros.bin", std::string(4 << 20, '\0'));
  writeHost(src + "/cookies.txt", "session=1");
  writeHost(src + "/wallet.dat", "keys");
  run("bsdtar -czf '" + out + "/decoy.tar.gz' -C '" + src + "' zeros.bin");
  run("bsdtar -a -cf '" + out + "/stolen.zip' -C '" + src + "' cookies.txt wallet.dat");
  known k;
  // Small limits keep the test quick: 2 MiB in all and 512 KiB for one archive, so one exhausted
  // share leaves about three quarters of the bytes.
  k.budget = budget(nullptr, {.bytes = 2 << 20, .entries = 100, .archiveBytes = 512 << 10, .archiveEntries = 50});
  auto decoy = k.listArchive("C:\\out\\decoy.tar.gz", "tar.gz");
  ASSERT_TRUE(decoy.err);
  EXPECT_TRUE(spent(*decoy.err));
  // The message quotes the regular figures even though this budget was given smaller ones.
  EXPECT_EQ(decoy.err->message(), "VEQ goes through at most 256 MB and 25000 entries of one archive");
  // The error counts as spent, yet the budget as a whole is not out, so the next archive can still
  // be listed.
  EXPECT_FALSE(k.budget.out());
  auto stolen = k.listArchive("C:\\out\\stolen.zip", "zip");
  EXPECT_FALSE(stolen.err) << stolen.err->message();
  EXPECT_THAT(names(stolen), ElementsAre("cookies.txt", "wallet.dat"));
}

// ---- known-file matcher ----

class KnownTest : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    put("C:\\Users\\ann\\AppData\\Local\\Chrome\\Default\\Login Data", real);
    put("C:\\Users\\ann\\Documents\\passwords.txt", bait);
    put("C:\\Users\\ann\\Documents\\empty-bait.txt", "");
    store.ID = "chrome";
    store.Name = "your Chrome passwords";
    store.Kind = "browser";
    store.Root = "C:\\Users\\ann\\AppData\\Local\\Chrome";
    // The patterns are relative to Root. One ends in a slash, which Classify expects to match a
    // plain name as well.
    store.Files = {"*/Login Data", "*/Cookies/"};
  }
  void put(const std::string& p, const std::string& bytes) {
    ASSERT_TRUE(platform::MkdirAll(p.substr(0, p.rfind('\\'))));
    ASSERT_TRUE(platform::WriteFile(p, bytes));
  }
  // Takes the labelled baits, the stores and the real files. A test that wants other file contents
  // has to write them before it calls this.
  std::unique_ptr<known> matcher() {
    return newKnown({{"C:\\Users\\ann\\Documents\\passwords.txt", "a password list"},
                     {"C:\\Users\\ann\\Documents\\empty-bait.txt", "an empty bait"}},
                    {store}, {{"C:\\Users\\ann\\AppData\\Local\\Chrome\\Default\\Login Data", store.Name}});
  }
  // Both texts are 21 bytes long, so the size cannot tell them apart and the checksum has to.
  std::string real = "real login data bytes";
  std::string bait = "fake passwords here!!";  // the same size as the real file
  baits::Store store;
};

TEST_F(KnownTest, Classify) {
  auto k = matcher();
  int asked = 0;
  auto crcOfText = [&](const std::string& s) {
    // Copies the text but counts through a reference, so asked shows whether classify really
    // called for the checksum.
    return crcFunc([&asked, s]() -> std::optional<std::uint32_t> {
      ++asked;
      memReader r(s);
      budget b;
      return crcOf(r, b);
    });
  };
  // The rows run from strong evidence to weak: same bytes, then folder and name, then the name
  // alone. Names are matched without regard to case.
  struct {
    const char* name;
    std::string path;
    std::string content;
    verdict want;
  } cases[] = {
      {"a bait's bytes", "C:\\Temp\\x.txt", bait, {"bait", "a bait (a password list): fake, nothing lost"}},
      {"a real file's bytes", "C:\\Temp\\y.dat", real,
       {"real", "your Chrome passwords: the same bytes as your real file "
                "C:\\Users\\ann\\AppData\\Local\\Chrome\\Default\\Login Data"}},
      {"empty never matches by content", "C:\\Temp\\empty.txt", "", {}},
      {"empty still matches by name", "C:\\Temp\\Documents\\EMPTY-BAIT.TXT", "",
       {"like-bait", "named like a bait (an empty bait)"}},
      {"folder and name of a real file", "C:\\Temp\\grab\\default\\login data", "other",
       {"like-real", "named like your Chrome passwords's file Login Data (its contents don't match that file as it "
                     "is now; it may have changed since)"}},
      {"the name alone, from a store pattern", "C:\\Temp\\Login Data", "other",
       {"like-real", "named like a file of your Chrome passwords"}},
      {"a store pattern with a trailing slash", "C:\\Temp\\cookies", "other",
       {"like-real", "named like a file of your Chrome passwords"}},
      {"nothing", "C:\\Temp\\notes.txt", "other", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(k->classify(c.path, static_cast<std::int64_t>(c.content.size()), crcOfText(c.content)), c.want);
  }
  // No known file has that size: no checksum is asked for.
  asked = 0;
  (void)k->classify("C:\\Temp\\z", 999, crcOfText(std::string(999, 'z')));
  // The known files have 21 or 0 bytes, so a size of 999 already rules out equal content.
  EXPECT_EQ(asked, 0);

  k->noBaitReads = true;
  // The content matches a bait, but that comparison is now off and "x.txt" resembles no known
  // name, so nothing is reported.
  EXPECT_EQ(k->classify("C:\\Temp\\x.txt", static_cast<std::int64_t>(bait.size()), crcOfText(bait)), verdict{});
  EXPECT_EQ(k->classify("C:\\Temp\\Documents\\passwords.txt", static_cast<std::int64_t>(bait.size()), crcOfText(bait)),
            (verdict{"like-bait", "named like a bait (a password list)"}));
}

TEST_F(KnownTest, ZipCopyKnownFromItsDirectoryWithoutReadingTheEntry) {
  NEED("zip");
  // Replaced both here and on disk before matcher is called, so the known file and the copy in the
  // archive are the same.
  real = randomBytes(1 << 20, 4);
  put("C:\\Users\\ann\\AppData\\Local\\Chrome\\Default\\Login Data", real);
  writeHost(Host("C:\\grab\\stolen.db"), real);
  // Level 0 stores the entry uncompressed, so reading it would cost another full 1 MiB.
  run("cd '" + Host("C:\\grab") + "' && zip -q -0 loot.zip stolen.db");
  auto k = matcher();
  auto l = k->listArchive("C:\\grab\\loot.zip", "zip");
  ASSERT_FALSE(l.err);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_THAT(l.entries[0].What, ::testing::HasSubstr("the same bytes as your real file"));
  // The real file's checksum is read once; the stored entry is not.
  EXPECT_LT(kBudgetBytes - k->budget.bytes(), (1 << 20) + 70000);
}

TEST(TailMatch, Cases) {
  EXPECT_TRUE(tailMatch("C:\\x\\Default\\Cookies", "C:\\u\\Chrome\\default\\COOKIES"));
  EXPECT_TRUE(tailMatch("Cookies", "C:\\u\\Chrome\\Default\\cookies"));  // an entry at an archive's top
  // Slash direction and slashes at either end make no difference.
  EXPECT_TRUE(tailMatch("/Default/Cookies/", "C:\\Default\\Cookies"));
  // The file names agree but their folders differ, and the folder counts when both paths have one.
  EXPECT_FALSE(tailMatch("C:\\x\\Other\\Cookies", "C:\\u\\Default\\Cookies"));
  // The first path has a folder and the second has none, so a bare name is accepted only on the
  // first side.
  EXPECT_FALSE(tailMatch("a/b", "b"));
}

}  // namespace
}  // namespace veq::autopsy::detail
