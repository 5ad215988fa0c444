#include <cstdio>

int main() {
  std::fputs("Tarnell.Launcher 2.1.21: the desktop window is not built yet.\n", stderr);
  return 0;
}
