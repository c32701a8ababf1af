#include <cstdio>

int main() {
  std::puts("Sorvi Explorer");
  return 0;
}
