/* A statically linked program: waits for its standard input to close. */
#include <unistd.h>

int main(void) {
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {}
  return 0;
}
