// Tar and gzip-compressed tar listing. libarchive reads the tar format only, from a stream this
// file feeds it, so that every compressed and decompressed byte passes a budget reader; zlib
// undoes the gzip layer. The header's sizes decide nothing about what is charged.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <array>
#include <cstring>

#include "autopsy/internal.h"
#include "platform/library.h"

namespace veq::autopsy::detail {
namespace {

template <typename F>
using Fn = platform::LibraryFunction<F>;

// libarchive, and the XML, Unicode and compression libraries it needs in turn, is loaded with the
// first tar to list: the service lists one only when it looks into a catch.
struct archiveLibrary : platform::LibraryTable {
  // Spelled out: the declaration's printf-format attribute can't go into a template argument.
  Fn<void(struct archive*, int, const char*, ...)> set_error{*this, "archive_set_error"};
  Fn<decltype(::archive_read_support_format_tar)> read_support_format_tar{*this, "archive_read_support_format_tar"};
  Fn<decltype(::archive_read_open)> read_open{*this, "archive_read_open"};
  Fn<decltype(::archive_read_next_header)> read_next_header{*this, "archive_read_next_header"};
  Fn<decltype(::archive_read_new)> read_new{*this, "archive_read_new"};
  Fn<decltype(::archive_read_free)> read_free{*this, "archive_read_free"};
  Fn<decltype(::archive_read_data)> read_data{*this, "archive_read_data"};
  Fn<decltype(::archive_error_string)> error_string{*this, "archive_error_string"};
  Fn<decltype(::archive_entry_size)> entry_size{*this, "archive_entry_size"};
  Fn<decltype(::archive_entry_pathname)> entry_pathname{*this, "archive_entry_pathname"};
  Fn<decltype(::archive_entry_hardlink)> entry_hardlink{*this, "archive_entry_hardlink"};
  Fn<decltype(::archive_entry_filetype)> entry_filetype{*this, "archive_entry_filetype"};
};
archiveLibrary libarchive;  // its functions, once loadArchive succeeded

// Loads libarchive once; later calls give the first one's outcome.
Status loadArchive() { return libarchive.Load("libarchive.so.13"); }

// A gzip stream (RFC 1952, members one after another) over a byte source.
class gzipReader final : public byteReader {
 public:
  explicit gzipReader(byteReader& src) : src_(src) {}
  ~gzipReader() override {
    if (live_) inflateEnd(&z_);
  }
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;

  // Reads and checks the header of the first member.
  Status init() {
    std::array<char, 10> head{};
    if (auto s = readFull(src_, head); !s) return Fail(s.error().Wrap("gzip"));
    auto u = [&](int i) { return static_cast<std::uint8_t>(head[static_cast<std::size_t>(i)]); };
    if (u(0) != 0x1f || u(1) != 0x8b || u(2) != 8 || (u(3) & 0xe0) != 0) return Fail("gzip: invalid header");
    std::memcpy(in_.data(), head.data(), head.size());
    if (inflateInit2(&z_, 15 + 16) != Z_OK) return Fail("gzip: can't start the decompressor");
    live_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = static_cast<uInt>(head.size());
    return {};
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty() || done_) return std::size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    const uInt room = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
    z_.avail_out = room;
    for (;;) {
      if (z_.avail_in == 0 && !srcEnd_) {
        auto n = src_.Read(in_);
        if (!n) return Fail(n.error());
        srcEnd_ = *n == 0;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t produced = room - z_.avail_out;
      if (rc == Z_STREAM_END) {
        if (z_.avail_in == 0 && !more()) {
          done_ = true;
          return produced;
        }
        inflateReset(&z_);  // another member follows
        if (produced > 0) return produced;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(std::string("gzip: ") + (z_.msg ? z_.msg : "damaged data"));
      if (produced > 0) return produced;
      if (rc == Z_BUF_ERROR && srcEnd_ && z_.avail_in == 0) return Fail("gzip: unexpected end of file");
    }
  }

 private:
  // Whether the source has bytes after a member's end (read into the input buffer).
  bool more() {
    if (srcEnd_) return false;
    auto n = src_.Read(in_);
    if (!n || *n == 0) {
      srcEnd_ = true;
      return false;
    }
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = static_cast<uInt>(*n);
    return true;
  }

  byteReader& src_;
  z_stream z_{};
  std::array<char, kTarBuffer> in_{};
  bool live_ = false;
  bool srcEnd_ = false;
  bool done_ = false;
};

// What libarchive reads from: the (charged) stream, 4 KiB at a time.
struct feed {
  byteReader* src = nullptr;
  std::array<char, kTarBuffer> buf{};
  std::optional<Error> err;
};

la_ssize_t feedRead(struct archive* a, void* ud, const void** out) {
  auto* f = static_cast<feed*>(ud);
  auto n = f->src->Read(f->buf);
  if (!n) {
    f->err = n.error();
    libarchive.set_error(a, -1, "%s", n.error().message().c_str());
    return -1;
  }
  *out = f->buf.data();
  return static_cast<la_ssize_t>(*n);
}

// The content of the entry libarchive stands at.
class entryReader final : public byteReader {
 public:
  explicit entryReader(struct archive* a) : a_(a) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    la_ssize_t n = libarchive.read_data(a_, buf.data(), buf.size());
    if (n < 0) return Fail(errorText(a_));
    return static_cast<std::size_t>(n);
  }
  static std::string errorText(struct archive* a) {
    const char* s = libarchive.error_string(a);
    return s ? s : "damaged tar archive";
  }

 private:
  struct archive* a_;
};

struct archiveFree {
  void operator()(struct archive* a) const { libarchive.read_free(a); }
};

}  // namespace

listing known::listTar(byteReader& file, bool gzipped) {
  budget::Share share(budget);
  listing l;
  budgetReader outer(file, budget);
  bufferedReader buffered(outer, kTarBuffer);
  feed f;
  f.src = &buffered;
  std::optional<gzipReader> gz;
  std::optional<budgetReader> inner;
  if (gzipped) {
    gz.emplace(buffered);
    if (auto s = gz->init(); !s) {
      l.err = budget.out() ? spentError() : s.error();
      return l;
    }
    inner.emplace(*gz, budget);
    f.src = &*inner;
  }
  if (auto loaded = loadArchive(); !loaded) {
    l.err = loaded.error();
    return l;
  }
  std::unique_ptr<struct archive, archiveFree> a(libarchive.read_new());
  if (!a) {
    l.err = Error("can't start the tar reader");
    return l;
  }
  libarchive.read_support_format_tar(a.get());
  auto failed = [&](struct archive* ar) {
    l.err = budget.out() ? spentError() : f.err ? *f.err : Error(entryReader::errorText(ar));
  };
  if (libarchive.read_open(a.get(), &f, nullptr, feedRead, nullptr) != ARCHIVE_OK) {
    failed(a.get());
    return l;
  }
  for (;;) {
    if (auto s = budget.entry(); !s) {
      l.err = s.error();
      return l;
    }
    struct archive_entry* e = nullptr;
    int rc = libarchive.read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return l;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      failed(a.get());
      return l;
    }
    // Regular files only: folders, links (hard links included) and special entries are passed over.
    if (libarchive.entry_filetype(e) != AE_IFREG || libarchive.entry_hardlink(e) != nullptr) continue;
    const char* name = libarchive.entry_pathname(e);
    std::int64_t size = libarchive.entry_size(e);
    take(l, name ? name : "", size, [&]() -> std::optional<std::uint32_t> {
      if (!sizeKnown(size)) return std::nullopt;
      entryReader content(a.get());
      return crcOf(content, budget);
    });
  }
}

}  // namespace veq::autopsy::detail
