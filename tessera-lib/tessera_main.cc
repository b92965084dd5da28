#include <cstdio>

int main() {
  std::puts(TESSERA_VERSION_TEXT);
  return 0;
}
