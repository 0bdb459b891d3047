// The main of every test binary. Colours are decided once per process from
// NO_COLOR and whether the standard streams are terminals; setting NO_COLOR
// before any test runs makes the in-process output the same from a terminal
// as from a pipe. Tests that check colours run the program with their own
// environment.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("NO_COLOR", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
