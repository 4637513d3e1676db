/*
 * Runs the tests, or one document when started as a worker.
 */
#include <gtest/gtest.h>

#include "internal/doctext/doctext.h"

int main(int argc, char** argv) {
  internal::doctext::RunWorkerIfAsked(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
