/*
 * Feeds a short two-source session through the writer in each output format and compares the exact
 * text, both what comes back as events arrive and what finish() adds. The same four events serve
 * text, srt, vtt and json, so the expectations differ only by format, while jsonl gets lines of
 * its own. The clock functions and the refusal of an incomplete sentence are tested separately.
 */
#include "output/event_writer.h"

#include <gtest/gtest.h>

using nlohmann::json;
using varden::transcribe::EventWriter;
using varden::transcribe::OutputFormat;

namespace {

std::string sentence(const std::string& source, uint64_t start, uint64_t end, const std::string& text) {
  return json{{"continues", false},   {"endedAtSample", end}, {"final", true},
              {"finalizedAtSample", end + 8000}, {"source", source}, {"sourceSequence", 0},
              {"startedAtSample", start}, {"text", text},  {"type", "sentence"}}
      .dump();
}

// At 16000 samples a second, 19680 is 1.23 s and 54400 is 3.4 s. The text carries a letter outside
// ASCII, markup characters and the arrow of the subtitle formats, to show which formats escape
// them.
const std::string kLate = sentence("microphone", 19680, 54400, " héllo <\"you\"> & -->");
// The outer spaces must go and the inner line feed must become a space, since a sentence takes one
// line of output.
const std::string kEarly = sentence("system", 0, 16000, " first\nline ");
const std::string kProgress =
    R"({"perSource":{"system":{"pendingSamples":0,"pendingSegments":0,"receivedSamples":16000}},)"
    R"("processedThroughSample":15360,"type":"progress"})";
// The json durations come from these counts: 64000 samples are 4.0 s, and 24008 are 1.5005 s,
// which is expected as 1.5.
const std::string kDone =
    R"({"perSource":{"microphone":{"receivedSamples":64000},"system":{"receivedSamples":24008}},"type":"done"})";

// What the writer gives while the events come, and what it adds at the end.
std::pair<std::string, std::string> written(OutputFormat format, const std::vector<std::string>& lines) {
  EventWriter writer(format);
  std::string now;
  // The writer takes the line both as bytes and parsed; jsonl needs the bytes, as its case below
  // shows.
  for (const std::string& line : lines) now += writer.write(line, json::parse(line));
  return {now, writer.finish()};
}

// The late utterance closes first (two sources): text prints in arrival
// order at once, the file formats in order of start time at the end.
TEST(EventWriter, Formats) {
  const std::vector<std::string> session = {kProgress, kLate, kEarly, kDone};
  EXPECT_EQ(written(OutputFormat::text, session),
            std::make_pair(std::string("[00:01.23 -> 00:03.40] microphone: héllo <\"you\"> & -->\n"
                                       "[00:00.00 -> 00:01.00] system: first line\n"),
                           std::string()));
  // Cues are numbered after sorting, so the sentence that arrived second is number 1. The markup
  // stays as it is here, unlike in vtt.
  EXPECT_EQ(written(OutputFormat::srt, session),
            std::make_pair(std::string(),
                           std::string("1\n00:00:00,000 --> 00:00:01,000\nsystem: first line\n\n"
                                       "2\n00:00:01,230 --> 00:00:03,400\nmicrophone: héllo <\"you\"> & -->\n\n")));
  EXPECT_EQ(written(OutputFormat::vtt, session),
            std::make_pair(std::string(),
                           std::string("WEBVTT\n\n"
                                       "00:00:00.000 --> 00:00:01.000\nsystem: first line\n\n"
                                       "00:00:01.230 --> 00:00:03.400\nmicrophone: héllo &lt;\"you\"&gt; &amp; --&gt;\n\n")));
  const auto [now, doc] = written(OutputFormat::json, session);
  EXPECT_EQ(now, "");
  // Compared as parsed values, so spacing and member order are free, but the order of both arrays
  // still counts.
  EXPECT_EQ(json::parse(doc),
            json::parse(R"({"sources":[{"name":"microphone","duration":4.0},{"name":"system","duration":1.5}],
                            "sentences":[{"source":"system","start":0.0,"end":1.0,"text":"first line"},
                                         {"source":"microphone","start":1.23,"end":3.4,
                                          "text":"héllo <\"you\"> & -->"}]})"));
  // The service's own bytes, not a re-serialisation.
  const std::string spaced = R"({"type": "ready", "sources": ["system"], "protocolVersion": 2})";
  EXPECT_EQ(written(OutputFormat::jsonl, {spaced, kLate}),
            std::make_pair(spaced + "\n" + kLate + "\n", std::string()));
}

TEST(EventWriter, Clocks) {
  EXPECT_EQ(EventWriter::clock(0), "00:00.00");
  // 159 samples are just under 10 ms: the clock cuts to hundredths, where rounding would show
  // 00:00.01.
  EXPECT_EQ(EventWriter::clock(159), "00:00.00");
  EXPECT_EQ(EventWriter::clock(16000 * 61 + 8000), "01:01.50");
  // Hours appear only once they are needed, and without a leading zero, unlike in the subtitle
  // clocks.
  EXPECT_EQ(EventWriter::clock(16000ull * 3600 * 2 + 16000 * 5), "2:00:05.00");
  // 3725 s is 1 h 2 min 5 s, and 16 samples are exactly one millisecond.
  EXPECT_EQ(EventWriter::srt_clock(16000ull * 3725 + 16), "01:02:05,001");
  EXPECT_EQ(EventWriter::vtt_clock(16000ull * 3725 + 16), "01:02:05.001");
}

TEST(EventWriter, SentenceWithoutItsMembersIsRefused) {
  for (OutputFormat format : {OutputFormat::text, OutputFormat::srt, OutputFormat::json}) {
    EventWriter writer(format);
    // The throw must come from write() even in the formats that print at the end, so an incomplete
    // sentence is refused on arrival and not in finish().
    EXPECT_THROW(writer.write("", json{{"type", "sentence"}, {"source", "system"}}), json::exception);
  }
}

}  // namespace
