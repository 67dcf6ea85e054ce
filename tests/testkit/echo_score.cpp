/*
 * Measures how much far-end speech turns up in the microphone transcript and how well both
 * transcripts match what was spoken. heard_sentences extracts timed sentences from the client's
 * document, and EchoScore::of compares them with the scene, by time for duplicates and as one
 * running text per track for word errors. Scores hold counts, so several scenes can be summed with
 * += before duplicate_rate divides.
 */
#include "testkit/echo_score.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace testkit {
namespace {

constexpr double kRate = 16000;

size_t common_in_order(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Length of the longest common subsequence, in two rows: after each word of a, row[j] is the
  // best match against the first j words of b. Entry 0 stays zero in both rows and the others are
  // rewritten, so the swap needs no clearing. "a b c" against "b x c" gives 2.
  std::vector<size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
  for (const std::string& word : a) {
    for (size_t j = 0; j < b.size(); ++j)
      next[j + 1] = word == b[j] ? row[j] + 1 : std::max(row[j + 1], next[j]);
    std::swap(row, next);
  }
  return row[b.size()];
}

bool overlaps(double a_start, double a_end, double b_start, double b_end) {
  // Intervals that only touch do not overlap: 0 to 1 and 1 to 2 fail on 1 < 1.
  return a_start < b_end && b_start < a_end;
}

std::string joined(const std::vector<HeardSentence>& sentences, const std::string& source) {
  std::string out;
  for (const HeardSentence& s : sentences)
    if (s.source == source) out += s.text + " ";
  return out;
}

}  // namespace

std::vector<HeardSentence> heard_sentences(const std::string& json_document,
                                           const std::string& list) {
  const auto doc = nlohmann::json::parse(json_document);
  std::vector<HeardSentence> out;
  if (!doc.contains(list)) return out;
  for (const auto& s : doc.at(list))
    out.push_back({s.at("source").get<std::string>(), s.at("start").get<double>(),
                   s.at("end").get<double>(), s.at("text").get<std::string>()});
  std::stable_sort(out.begin(), out.end(),
                   [](const HeardSentence& a, const HeardSentence& b) { return a.start < b.start; });
  return out;
}

EchoScore EchoScore::of(const EchoScene& scene, const std::vector<HeardSentence>& sentences) {
  EchoScore score;
  for (const SceneUtterance& far : scene.far) {
    const auto far_words = words(far.text);
    score.far_words += far_words.size();
    const double from = far.start / kRate, to = far.end / kRate + 0.5;
    std::vector<std::string> said;
    std::vector<std::string> near_said;
    for (const HeardSentence& s : sentences) {
      if (s.source != "microphone" || !overlaps(s.start, s.end, from, to)) continue;
      for (auto& w : words(s.text)) said.push_back(std::move(w));
      for (const SceneUtterance& near : scene.near)
        if (overlaps(s.start, s.end, near.start / kRate, near.end / kRate))
          for (auto& w : words(near.text)) near_said.push_back(std::move(w));
    }
    // What the near end said there is not the far end's.
    for (const std::string& w : near_said) {
      const auto it = std::find(said.begin(), said.end(), w);
      // Each near-end word removes a single occurrence, so a word that both ends said and the
      // microphone transcript holds twice still leaves one to count as duplicated.
      if (it != said.end()) said.erase(it);
    }
    score.duplicated += common_in_order(far_words, said);
  }
  std::string near_text, far_text;
  for (const SceneUtterance& u : scene.near) near_text += u.text + " ";
  for (const SceneUtterance& u : scene.far) far_text += u.text + " ";
  score.near = WordErrors::of(near_text, joined(sentences, "microphone"));
  score.system = WordErrors::of(far_text, joined(sentences, "system"));
  return score;
}

EchoScore& EchoScore::operator+=(const EchoScore& other) {
  far_words += other.far_words;
  duplicated += other.duplicated;
  near += other.near;
  system += other.system;
  return *this;
}

double EchoScore::duplicate_rate() const {
  // A scene without far-end words scores 0 instead of dividing by zero.
  return far_words == 0 ? 0.0 : static_cast<double>(duplicated) / static_cast<double>(far_words);
}

}  // namespace testkit
