// Fuzz target: a datagram as the DNS filter meets it, through every message reader and through the
// resolver's whole answer path with no upstream (blocked, self-check, canary, refused, SERVFAIL).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "razariraz/message.h"
#include "razariraz/resolver.h"

namespace {

using namespace veq::razariraz;

// With no loop and no deferral to offer, this call leaves Handle nothing to finish later: whatever
// it does with the input happens before it returns.
struct NoLoopCall final : Call {
  Bytes q;
  Bytes Query() const override { return q; }
  bool Tcp() const override { return false; }
  Loop* loop() override { return nullptr; }
  std::unique_ptr<Later> Defer() override { return nullptr; }
};

// The resolver is built on the first call and shared by all later inputs, so the block set is
// merged only once per process.
std::shared_ptr<Resolver> resolver() {
  static auto r = [] {
    auto r = NewResolver(*veq::platform::IpAddr::Parse("127.118.101.113"));
    r->SetOn(true);
    std::vector<std::uint64_t> h = {Hash("example.com"), Hash("ads.example")};
    std::sort(h.begin(), h.end());
    std::vector<ListReader> readers;
    readers.push_back(hashReader(h, 3));
    r->StoreSet(std::make_shared<const Set>(merge(std::move(readers))));
    r->SetAllow({"ok.example.com"});
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes msg(data, size);
  // A reply is built only for a question that parses, then fed back through the readers, so they
  // also meet well-formed output and not just raw input.
  if (auto q = ParseQuestion(msg)) {
    std::string out;
    reply(out, msg, kNoError, {}, 60, *q);
    (void)sameQuestion(AsBytes(out), *q);
    (void)truncate(AsBytes(out));
  }
  (void)refuseWith(msg, kFormErr);
  (void)parseReplyQuestion(msg);
  (void)truncate(msg);
  (void)hasEDNS(msg);
  NoLoopCall call;
  call.q = msg;
  std::string answer;
  // The answer text is read back only on kAnswer; other outcomes leave it unparsed.
  if (resolver()->Handle(call, answer) == Outcome::kAnswer) (void)parseReplyQuestion(AsBytes(answer));
  return 0;
}
