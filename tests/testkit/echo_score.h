#pragma once

#include <string>
#include <vector>

#include "testkit/echo_scene.h"
#include "testkit/word_errors.h"

namespace testkit {

// A recognised sentence, as the client's json output gives it.
struct HeardSentence {
  std::string source;
  double start = 0, end = 0;  // seconds
  std::string text;
};

// The client's json document: its sentences, and with `echoes` the ones
// the echo check left out instead.
std::vector<HeardSentence> heard_sentences(const std::string& json_document,
                                           const std::string& list = "sentences");

// How a transcript of a scene fares. Counts add up over scenes, so that a
// rate over many weighs each word equally.
struct EchoScore {
  size_t far_words = 0;
  size_t duplicated = 0;  // far-end words that the microphone transcript repeats
  WordErrors near;        // the microphone transcript against the near end
  WordErrors system;      // the system transcript against the far end

  // A far-end word is duplicated when the microphone sentences that overlap
  // its utterance (up to 0.5 s after it) say it, in order, beyond what the
  // near end said in them.
  static EchoScore of(const EchoScene& scene, const std::vector<HeardSentence>& sentences);
  EchoScore& operator+=(const EchoScore& other);
  double duplicate_rate() const;
};

}  // namespace testkit
