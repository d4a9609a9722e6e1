/* A program for the test of scripts/check-hardening.sh, built twice: with
 * the tree's hardening and without any. It has what each check looks for: a
 * local array (stack protector) and calls with a known object size that
 * FORTIFY_SOURCE checks. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char name[32];
  snprintf(name, sizeof name, "%s-%d", argc > 0 ? argv[0] : "", argc);
  char copy[32];
  strcpy(copy, argc > 1 ? argv[1] : name);
  return puts(copy) < 0;
}
