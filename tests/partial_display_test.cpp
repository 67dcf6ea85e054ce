#include "output/partial_display.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using varden::transcribe::Options;
using varden::transcribe::OutputFormat;
using varden::transcribe::PartialDisplay;
using varden::transcribe::PartialMode;

Options parse(std::vector<std::string> args) { return Options::parse(args, "svc", "model.bin", "vad.bin"); }

TEST(PartialDisplay, ModeFollowsTheOptionTheFormatAndTheTerminal) {
  const struct {
    std::vector<std::string> args;
    bool terminal;
    PartialMode mode;
  } cases[] = {
      {{"--capture", "microphone"}, true, PartialMode::kDisplay},  // the default for a live capture
      {{"--capture", "microphone"}, false, PartialMode::kOff},
      {{"--capture", "microphone", "--partials", "off"}, true, PartialMode::kOff},
      {{"--microphone", "a.wav"}, true, PartialMode::kOff},  // files: only when asked
      {{"--microphone", "a.wav", "--partials", "on"}, true, PartialMode::kDisplay},
      {{"--microphone", "a.wav", "--partials", "on"}, false, PartialMode::kOff},
      {{"--capture", "microphone", "--format", "jsonl"}, true, PartialMode::kOff},  // the exact stream as before
      {{"--microphone", "a.wav", "--partials", "on", "--format", "jsonl"}, false, PartialMode::kEvents},
      {{"--capture", "microphone", "--partials", "on", "--format", "srt"}, true, PartialMode::kOff},
      {{"--capture", "microphone", "--partials", "on", "--format", "json"}, true, PartialMode::kOff},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    EXPECT_EQ(varden::transcribe::partial_mode(parse(c.args), c.terminal), c.mode) << name << c.terminal;
  }
  EXPECT_THROW(parse({"--microphone", "a.wav", "--partials", "yes"}), varden::transcribe::UsageError);
}

json partial(const std::string& source, uint64_t start, uint64_t end, const std::string& stable, const std::string& text) {
  return {{"type", "partial"}, {"source", source}, {"startSample", start}, {"endSample", end},
          {"stableText", stable}, {"text", text}};
}

json sentence(const std::string& source, uint64_t start) {
  return {{"type", "sentence"}, {"source", source}, {"startedAtSample", start}};
}

// Each source's provisional line sits under the sentences, the stable part
// plain and the rest dim; a change redraws the block in place, a sentence
// goes above it and takes its source's line away.
TEST(PartialDisplay, ProvisionalLinesStayUnderTheSentencesAndGiveWayToThem) {
  const std::string up1 = "\033[1A\r\033[J", up2 = "\033[2A\r\033[J", dim = "\033[2m", plain = "\033[22m";
  const struct {
    json event;
    std::string text;  // what the writer made of it
    std::string out;
  } steps[] = {
      {{{"type", "speech-start"}}, "", ""},
      {partial("system", 16000, 32000, "", " call seven"), "",
       "[00:01.00 -> 00:02.00] system: " + dim + "call seven" + plain + "\n"},
      {partial("system", 16000, 48000, " call seven", " call seven two"), "",
       up1 + "[00:01.00 -> 00:03.00] system: call seven" + dim + " two" + plain + "\n"},
      {partial("microphone", 40000, 56000, "", " no"), "",
       up1 + "[00:02.50 -> 00:03.50] microphone: " + dim + "no" + plain + "\n" +
           "[00:01.00 -> 00:03.00] system: call seven" + dim + " two" + plain + "\n"},
      {{{"type", "progress"}}, "", ""},
      {sentence("system", 8000), "[earlier]\n", up2 + "[earlier]\n" +  // a sentence of an earlier utterance
           "[00:02.50 -> 00:03.50] microphone: " + dim + "no" + plain + "\n" +
           "[00:01.00 -> 00:03.00] system: call seven" + dim + " two" + plain + "\n"},
      {sentence("system", 16000), "[final]\n",
       up2 + "[final]\n" + "[00:02.50 -> 00:03.50] microphone: " + dim + "no" + plain + "\n"},
      // An echo the check holds back: the line goes, nothing is printed yet.
      {sentence("microphone", 40000), "", up1},
      {{{"type", "done"}}, "", ""},
  };
  PartialDisplay display(80);
  for (const auto& s : steps) EXPECT_EQ(display.render(s.event, s.text), s.out) << s.event.dump();
}

TEST(PartialDisplay, LongTextKeepsItsEndWithinTheWidth) {
  PartialDisplay display(60);
  const std::string out =
      display.render(partial("system", 0, 16000, " one two three", " one two three four five six \xC3\xA9"), "");
  // 31 columns of head, 27 of text (its last code points, an ellipsis first), two free.
  EXPECT_EQ(out, "[00:00.00 -> 00:01.00] system: \xE2\x80\xA6 two three\033[2m four five six \xC3\xA9\033[22m\n");
  // The dim part alone when it fills the line.
  EXPECT_EQ(display.render(partial("system", 0, 16000, "", " one two three four five six seven eight nine"), ""),
            "\033[1A\r\033[J[00:00.00 -> 00:01.00] system: \033[2m\xE2\x80\xA6 five six seven eight nine\033[22m\n");
}

}  // namespace
