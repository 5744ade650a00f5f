#include <cstdio>

int main() {
  std::fputs("corvane\n", stdout);
  return 0;
}
