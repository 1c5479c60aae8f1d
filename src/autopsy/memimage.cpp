// The memory image: the caught process's pieces back to back in one file, an index of where each
// piece came from, written as the scan reads them through a 1 MiB buffer.
#include <cstring>

#include <fmt/format.h>

#include "autopsy/internal.h"
#include "base/winpath.h"
#include "config/state.h"
#include "platform/privfile.h"

namespace veq::autopsy::detail {
namespace {

constexpr std::chrono::seconds kHoldWait{30};

class files final : public imageSink {
 public:
  files(std::string dir, std::uint32_t pid) : dir_(std::move(dir)), pid_(pid) {}

  Status openImage() override {
    if (auto s = platform::MkdirAllPrivate(dir_); !s) return s;
    auto f = platform::CreatePrivateFile(winpath::Join({dir_, fmt::format("pid-{}.bin", pid_)}));
    if (!f) return Fail(f.error());
    image_ = std::move(*f);
    buf_.resize(kImageBuffer);
    return {};
  }

  Status openIndex() override {
    auto f = platform::CreatePrivateFile(winpath::Join({dir_, fmt::format("pid-{}.regions.txt", pid_)}));
    if (!f) return Fail(f.error());
    index_ = std::move(*f);
    return {};
  }

  Status write(std::span<const std::uint8_t> bytes) override {
    std::string_view b(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A piece as large as the buffer goes straight to the file, uncopied: one write each.
    if (used_ == 0 && b.size() >= buf_.size()) return writeAll(image_, b);
    while (b.size() > buf_.size() - used_) {
      if (used_ == 0) return writeAll(image_, b);
      std::size_t n = buf_.size() - used_;
      std::memcpy(buf_.data() + used_, b.data(), n);
      used_ += n;
      b.remove_prefix(n);
      if (auto s = flush(); !s) return s;
    }
    std::memcpy(buf_.data() + used_, b.data(), b.size());
    used_ += b.size();
    return {};
  }

  Status index(std::string_view line) override { return writeAll(index_, line); }

  void close() override {
    (void)flush();  // a failure here is not reported: what reached the file stays
    image_.Close();
    index_.Close();
  }

 private:
  Status flush() {
    if (used_ == 0 || !image_.Valid()) return {};
    auto s = writeAll(image_, std::string_view(buf_.data(), used_));
    used_ = 0;
    return s;
  }

  std::string dir_;
  std::uint32_t pid_;
  platform::FileHandle image_;
  platform::FileHandle index_;
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

}  // namespace

Status writeAll(const platform::FileHandle& h, std::string_view data) {
  while (!data.empty()) {
    auto n = platform::WriteHandle(h, data);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("write: nothing was written");
    data.remove_prefix(*n);
  }
  return {};
}

std::string evidenceMutexName(std::string_view alertID) { return "Global\\VEQEvidence-" + std::string(alertID); }

void evidenceHold::take() {
  if (mutex_) return;
  auto m = platform::OpenNamedMutex(evidenceMutexName(alertID_), config::kLockSDDL);
  if (!m) return;
  auto r = (*m)->Wait(kHoldWait);
  if (r && *r != platform::WaitResult::Timeout) mutex_ = std::move(*m);
}

void evidenceHold::release() {
  if (!mutex_) return;
  (void)mutex_->Release();  // closing the handle frees it anyway
  mutex_.reset();
}

std::unique_ptr<imageSink> fileSink(std::string dir, std::uint32_t pid) {
  return std::make_unique<files>(std::move(dir), pid);
}

memImage::memImage(std::string dir, std::uint32_t pid, evidenceHold* hold, std::unique_ptr<imageSink> sink)
    : dir_(std::move(dir)), pid_(pid), hold_(hold), sink_(sink ? std::move(sink) : fileSink(dir_, pid)) {}

void memImage::write(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  if (full_ || err_) return;
  if (!tried_) {
    tried_ = true;
    // From here on the evidence folder is being written: pruning by other runs keeps off it.
    if (hold_) hold_->take();
    if (auto s = sink_->openImage(); !s) {
      err_ = s.error();
      return;
    }
    opened_ = true;
    Status s = sink_->openIndex();
    if (s) s = sink_->index(fmt::format("# address size offset-in-pid-{}.bin\n", pid_));
    if (!s) {
      err_ = s.error();
      return;
    }
  }
  std::size_t n = bytes.size();
  if (written_ + static_cast<std::int64_t>(n) > kImageCap) {
    n = static_cast<std::size_t>(kImageCap - written_);
    full_ = true;
  }
  if (auto s = sink_->index(fmt::format("{:#x} {} {}\n", address, n, written_)); !s) {
    err_ = s.error();
    return;
  }
  if (auto s = sink_->write(bytes.first(n)); !s) {
    err_ = s.error();
    return;
  }
  written_ += static_cast<std::int64_t>(n);
}

Status memImage::close() {
  if (!opened_) return {};
  sink_->close();
  if (err_) return Fail(*err_);
  return {};
}

}  // namespace veq::autopsy::detail
