/* The bare cost of hearing every process start on the machine, with none of the system's code: a
 * listener of the kernel's process connector that takes what is queued, and after a read that
 * found reports lets the next ones gather for GATHER_MS before it reads again (a read that found
 * none waits for the next report). It reads no /proc file and keeps nothing: a tracer that names
 * the processes does at least this. It says "ready" once it listens, and ends when its input ends.
 *   floor_starts GATHER_MS
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kSlots = 64, kSlotBytes = 512 };

/* Takes every report queued; returns how many datagrams came. */
static int drain(int s) {
  static char bufs[kSlots][kSlotBytes] __attribute__((aligned(8)));
  struct mmsghdr msgs[kSlots];
  struct iovec iov[kSlots];
  int total = 0;
  for (;;) {
    memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < kSlots; ++i) {
      iov[i].iov_base = bufs[i];
      iov[i].iov_len = kSlotBytes;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = recvmmsg(s, msgs, kSlots, MSG_DONTWAIT, NULL);
    if (got < 0) {
      if (errno == EINTR || errno == ENOBUFS) continue;
      return total;
    }
    total += got;
    if (got < kSlots) return total;
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_starts GATHER_MS\n");
    return 2;
  }
  const int gather = atoi(argv[1]);
  int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  struct sockaddr_nl sa = {.nl_family = AF_NETLINK, .nl_groups = CN_IDX_PROC};
  if (s < 0 || bind(s, (struct sockaddr*)&sa, sizeof sa) < 0) {
    perror("process connector");
    return 1;
  }
  /* The service's room for a busy stretch. Refused, the kernel's default room serves: reports it
   * drops then are reports not read, which only makes the floor lower, never higher. */
  int room = 8 << 20;
  (void)setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  char req[NLMSG_SPACE(sizeof(struct cn_msg) + sizeof(unsigned))] __attribute__((aligned(8))) = {0};
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  h->nlmsg_len = NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(unsigned));
  h->nlmsg_type = NLMSG_DONE;
  struct cn_msg* cn = NLMSG_DATA(h);
  cn->id.idx = CN_IDX_PROC;
  cn->id.val = CN_VAL_PROC;
  cn->len = sizeof(unsigned);
  unsigned op = PROC_CN_MCAST_LISTEN;
  memcpy(cn->data, &op, sizeof op);
  if (send(s, req, h->nlmsg_len, 0) < 0) {
    perror("process connector");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  int gathering = 0;
  for (;;) {
    /* While reports gather the socket is not watched: only the input (its end) and the time. */
    struct pollfd p[2] = {{.fd = 0, .events = POLLIN}, {.fd = s, .events = POLLIN}};
    int n = poll(p, gathering ? 1 : 2, gathering ? gather : -1);
    if (n < 0 && errno != EINTR) return 1;
    if (p[0].revents) return 0;
    gathering = drain(s) > 0 && gather > 0;
  }
}
