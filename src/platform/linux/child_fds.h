// What a forked child keeps of its parent's descriptors: only those named for it, closed right
// after the fork, before the child can wait on anything. A descriptor of the service (a
// permission group of the file guards, say) left in a child that waits would outlive a crashed
// service and leave the guarded files' readers waiting for an answer nobody gives.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <vector>

namespace veq::platform::linux_impl {

// The descriptors to keep, sorted and without duplicates or negatives (made before the fork).
inline std::vector<int> KeepList(std::vector<int> fds) {
  std::erase_if(fds, [](int fd) { return fd < 0; });
  std::sort(fds.begin(), fds.end());
  fds.erase(std::unique(fds.begin(), fds.end()), fds.end());
  return fds;
}

// In the child, between fork and exec: closes every descriptor but the kept ones. Only
// async-signal-safe calls.
inline void CloseAllBut(const std::vector<int>& keep) {
  unsigned lo = 0;
  auto closeRange = [](unsigned from, unsigned to) {
    if (::syscall(SYS_close_range, from, to, 0u) == 0) return;
    for (unsigned fd = from; fd <= to && fd < 65536; ++fd) ::close(static_cast<int>(fd));  // an older kernel
  };
  for (int k : keep) {
    const auto fd = static_cast<unsigned>(k);
    if (fd > lo) closeRange(lo, fd - 1);
    lo = fd + 1;
  }
  closeRange(lo, ~0u);
}

// Sends one byte with one descriptor over a local socket (interrupted sends retried); the byte
// count sent, or -1. Only async-signal-safe calls and no instrumented stack: a child that shares
// its parent's memory on a stack of its own calls it too.
__attribute__((no_sanitize_address)) inline ssize_t SendFd(int sock, char byte, int fd) {
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  __builtin_memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  while ((n = sendmsg(sock, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n;
}

// One receive of what SendFd sent (flags as recvmsg takes them, close-on-exec always): the byte
// count, or -1 with errno; *fd is the descriptor that came with it, or -1.
inline ssize_t ReceiveFd(int sock, int flags, int* fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  *fd = -1;
  ssize_t n = recvmsg(sock, &msg, flags | MSG_CMSG_CLOEXEC);
  if (n <= 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) __builtin_memcpy(fd, CMSG_DATA(c), sizeof *fd);
  return n;
}

}  // namespace veq::platform::linux_impl
