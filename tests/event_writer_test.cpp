#include "event_writer.h"

#include <gtest/gtest.h>

#include <sstream>

using nlohmann::json;
using varden::transcribe::EventWriter;
using varden::transcribe::OutputFormat;

namespace {

const std::string kSentence =
    R"({"continues":false,"endedAtSample":54400,"final":true,"finalizedAtSample":60000,)"
    R"("source":"microphone","sourceSequence":0,"startedAtSample":19680,"text":" héllo \"you\"","type":"sentence"})";
const std::string kProgress =
    R"({"perSource":{"system":{"pendingSamples":0,"pendingSegments":0,"receivedSamples":16000}},)"
    R"("processedThroughSample":15360,"type":"progress"})";

std::string written(OutputFormat format, const std::vector<std::string>& lines) {
  std::ostringstream out;
  EventWriter writer(out, format);
  for (const std::string& line : lines) writer.write(line, json::parse(line));
  return out.str();
}

TEST(EventWriter, Formats) {
  EXPECT_EQ(written(OutputFormat::text, {kProgress, kSentence}),
            "[00:01.23 -> 00:03.40] microphone: héllo \"you\"\n");
  EXPECT_EQ(written(OutputFormat::srt, {kSentence, kProgress, kSentence}),
            "1\n00:00:01,230 --> 00:00:03,400\nmicrophone: héllo \"you\"\n\n"
            "2\n00:00:01,230 --> 00:00:03,400\nmicrophone: héllo \"you\"\n\n");
  // The service's own bytes, not a re-serialisation.
  const std::string spaced = R"({"type": "ready", "sources": ["system"], "protocolVersion": 2})";
  EXPECT_EQ(written(OutputFormat::jsonl, {spaced, kSentence}), spaced + "\n" + kSentence + "\n");
}

TEST(EventWriter, Clocks) {
  EXPECT_EQ(EventWriter::clock(0), "00:00.00");
  EXPECT_EQ(EventWriter::clock(159), "00:00.00");
  EXPECT_EQ(EventWriter::clock(16000 * 61 + 8000), "01:01.50");
  EXPECT_EQ(EventWriter::clock(16000ull * 3600 * 2 + 16000 * 5), "2:00:05.00");
  EXPECT_EQ(EventWriter::srt_clock(16000ull * 3725 + 16), "01:02:05,001");
}

TEST(EventWriter, SentenceWithoutItsMembersIsRefused) {
  std::ostringstream out;
  EventWriter writer(out, OutputFormat::text);
  EXPECT_THROW(writer.write("", json{{"type", "sentence"}, {"source", "system"}}), json::exception);
}

}  // namespace
