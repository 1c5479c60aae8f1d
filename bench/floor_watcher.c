/* The bare kernel path a freeze inside the open can take, with none of the system's code: a
 * fanotify permission event on one file, SIGSTOP to the opener, then "allow". For every opener it
 * prints "stopped <pid> <event ns> <stop ns>" (monotonic clock): when the event was read and when
 * the stop was sent. It says "ready" once the mark is made, and ends when its input ends.
 *   floor_watcher FILE
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <time.h>
#include <unistd.h>

static int64_t mono_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_watcher FILE\n");
    return 2;
  }
  int g = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (g < 0 || fanotify_mark(g, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, argv[1]) < 0) {
    perror("fanotify");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  char buf[8192] __attribute__((aligned(8)));
  for (;;) {
    struct pollfd p[2] = {{.fd = g, .events = POLLIN}, {.fd = 0, .events = POLLIN}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (p[1].revents) {
      char c;
      if (read(0, &c, 1) <= 0) return 0;
    }
    if (!p[0].revents) continue;
    ssize_t n = read(g, buf, sizeof buf);
    if (n <= 0) continue;
    int64_t at = mono_ns();
    struct fanotify_event_metadata* m = (struct fanotify_event_metadata*)buf;
    for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
      if (m->fd < 0) continue;
      kill(m->pid, SIGSTOP);
      int64_t stopped = mono_ns();
      struct fanotify_response r = {.fd = m->fd, .response = FAN_ALLOW};
      if (write(g, &r, sizeof r) < 0) perror("allow");
      close(m->fd);
      printf("stopped %d %lld %lld\n", (int)m->pid, (long long)at, (long long)stopped);
      fflush(stdout);
    }
  }
}
