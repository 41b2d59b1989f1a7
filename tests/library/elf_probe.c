/* A position-independent program for the ELF reader tests: prints where
   probe_marker was loaded, then waits for its standard input to close. */
#include <stdio.h>
#include <unistd.h>

int probe_counter = 3;

__attribute__((noinline)) int probe_marker(int x) { return x + probe_counter; }

/* the symbol that marks a cgo program */
void x_cgo_init(void) {}

__attribute__((noinline)) static int probe_local(int x) { return x * 2; }

int main(void) {
  printf("%p\n", (void *)probe_marker);
  fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {}
  return probe_local(0);
}
