// Stands in for the bare launcher: shows that the packaged copy still runs.

#include <cstdio>

int main(int argc, char** argv) {
  printf("launched");
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
  printf("\n");
  return 3;
}
