// The owning handle objects of the platform layer (file, process, duplicated, event and pipe handles):
// whatever moves them around, the descriptor behind one is closed once, by its last owner.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "platform/eventobject.h"
#include "platform/fs.h"
#include "platform/ntfile.h"
#include "platform/process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/wts.h"

namespace veq::platform {
namespace {

using ::veq::testing::IsOk;

// F_GETFD fails for a number that isn't open, so a closed or negative descriptor gives false. Only
// the number is tested: were it reused by a later open, it would read as open again, so a check
// for closure has to come before anything else is opened.
bool DescriptorOpen(std::intptr_t native) { return fcntl(static_cast<int>(native), F_GETFD) != -1; }

// A kind names its Handle type and an Open that returns a fresh owner. The test calls Open twice
// with both results alive, so a second call must succeed while the first handle is still held.
struct FileKind {
  using Handle = FileHandle;
  static Result<Handle> Open() {
    if (auto s = WriteFile(R"(C:\handle.txt)", "x"); !s) return Fail(s.error());
    return OpenForRead(R"(C:\handle.txt)");
  }
};
struct ProcessKind {
  using Handle = ProcessHandle;
  static Result<Handle> Open() { return OpenProcess(kProcessQueryLimitedInformation, CurrentProcessId()); }
};
struct DuplicateKind {
  using Handle = DupHandle;
  static Result<Handle> Open() {
    auto self = OpenProcess(kProcessDupHandle, CurrentProcessId());
    if (!self) return Fail(self.error());
    int source = open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto dup = DuplicateHandleFrom(*self, static_cast<std::uint64_t>(source));
    // Closed before the result is returned: the duplicate must live on a descriptor of its own, or
    // the test's first DescriptorOpen check would fail.
    close(source);
    return dup;
  }
};
struct EventKind {
  using Handle = EventObject;
  static Result<Handle> Open() { return EventObject::Create(true, false); }
};
struct PipeKind {
  using Handle = PipeEnd;
  static Result<Handle> Open() {
    auto p = CreatePipe(0);
    if (!p) return Fail(p.error());
    return std::move(p->read);
  }
};

template <class Kind>
class HandleOwnershipTest : public veq::testing::MachineRootFixture {};
using Kinds = ::testing::Types<FileKind, ProcessKind, DuplicateKind, EventKind, PipeKind>;
TYPED_TEST_SUITE(HandleOwnershipTest, Kinds);

TYPED_TEST(HandleOwnershipTest, TheLastOwnerClosesTheDescriptor) {
  using Handle = typename TypeParam::Handle;
  auto opened = TypeParam::Open();
  ASSERT_THAT(opened, IsOk());
  // Kept as a plain number because the handle it came from reports a negative one after the move.
  const auto native = opened->native();
  ASSERT_TRUE(DescriptorOpen(native));

  std::optional<Handle> moved;
  {
    Handle first = std::move(*opened);
    moved.emplace(std::move(first));
    EXPECT_LT(first.native(), 0);
  }  // the emptied objects close nothing
  EXPECT_EQ(moved->native(), native);
  EXPECT_TRUE(DescriptorOpen(native));

  auto other = TypeParam::Open();
  ASSERT_THAT(other, IsOk());
  // Opened while native is still open, so the two numbers must differ and each can be checked
  // separately after the assignment.
  const auto otherNative = other->native();
  *other = std::move(*moved);  // the handle assigned over is closed, the one taken over is kept
  EXPECT_FALSE(DescriptorOpen(otherNative));
  EXPECT_TRUE(DescriptorOpen(native));
  EXPECT_EQ(other->native(), native);

  { Handle last = std::move(*other); }
  EXPECT_FALSE(DescriptorOpen(native));
}

}  // namespace
}  // namespace veq::platform
