// The transcript check: which microphone sentences count as echoes, and
// that every event still reaches the output once it is decided.

#include "echo/echo_check.h"

#include <gtest/gtest.h>

using namespace varden::transcribe;
using nlohmann::json;

TEST(EchoCheck, Placeholder) {}
