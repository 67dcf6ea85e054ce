// Standard output carries the events alone: what a library loaded by the
// service prints there, or a child process it starts, goes to standard error.

#include <gtest/gtest.h>

#include "dispatch/encoder_dir.h"
#include "testkit/child.h"

namespace {

TEST(ProtocolChannel, WhatALibraryOrItsChildPrintsNeverReachesTheEvents) {
  // The encoder accelerator's stand-in library prints when it compiles its
  // program, which the service does at start-up for the small model's encoder.
  dispatch::EncoderDir dir("protocol_channel");
  dir.complete(80, 1500, 96);
  dir.write("print_stdout", "stray text");
  const auto r = testkit::run_service("", 500, dir.env());
  ASSERT_FALSE(dir.calls().empty()) << "the stand-in library never ran: " << r.err;
  EXPECT_EQ(r.out, testkit::fatal_line("Missing init"));
  EXPECT_EQ(r.exit_status, 1);
  for (const std::string line : {"stdio: stray text\n", "descriptor: stray text\n", "child: stray text\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "is missing on standard error: " << r.err;
  }
}

}  // namespace
