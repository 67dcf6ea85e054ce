#include "input/file_source.h"

#include <samplerate.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "output/event_writer.h"

namespace varden::transcribe {
namespace {

constexpr sf_count_t kChunkFrames = 4096;

// The length in bytes of the MPEG audio frame whose header starts at `h`,
// or 0 when the four bytes are not a valid header (free-format streams,
// which carry no bit rate, are not accepted).
size_t mpeg_frame_length(const unsigned char* h) {
  static const int kBitrates[2][3][16] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
  static const int kRates[3] = {44100, 48000, 32000};
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const int version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const int layer = 4 - ((h[1] >> 1) & 3);
  const int bitrate_index = h[2] >> 4, rate_index = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
  if (version == 1 || layer == 4 || rate_index == 3) return 0;
  const int kbps = kBitrates[version == 3 ? 0 : 1][layer - 1][bitrate_index];
  if (kbps == 0) return 0;
  const int rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  if (layer == 1) return static_cast<size_t>((12 * kbps * 1000 / rate + padding) * 4);
  const int factor = layer == 3 && version != 3 ? 72 : 144;
  return static_cast<size_t>(factor * kbps * 1000 / rate + padding);
}

// Whether the input starts the way an MPEG audio file does (`b` holds its
// first bytes): with an ID3 tag, or with a frame header followed by the
// next one where the first frame ends. libsndfile takes any file that
// starts with the 11 bits of a frame's sync word for MPEG audio, and its
// decoder then searches on for anything that looks like a frame:
// headerless raw samples (a first sample of -1 is enough) would be
// "decoded" into noise.
bool starts_like_mpeg(const std::vector<unsigned char>& b) {
  const size_t got = b.size();
  if (got >= 3 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') return true;
  if (got < 4) return false;
  const size_t first = mpeg_frame_length(b.data());
  if (first == 0) return false;
  if (first == got) return true;  // a file of one frame
  if (first + 4 > got) return false;
  const size_t second = mpeg_frame_length(b.data() + first);
  // The stream's version, layer and sample rate stay the same.
  return second != 0 && (b[1] & 0xFE) == (b[first + 1] & 0xFE) &&
         (b[2] & 0x0C) == (b[first + 2] & 0x0C);
}

// Bytes per sample of the sample formats whose WAV data chunk gives the
// exact number of frames; 0 for the others.
int wav_sample_bytes(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 0;
  }
}

// Whether a WAV data chunk's size is what a writer puts there when it does
// not know the length: 0 and 0xFFFFFFFF (ffmpeg) anywhere; through a pipe
// also 0x7FFFF000 (sox, espeak-ng) and 0x80000000 (arecord), which in a
// file are taken at their word.
bool unknown_wav_size(uint64_t size, bool seekable) {
  if (size == 0 || size == 0xFFFFFFFFu) return true;
  return !seekable && (size == 0x7FFFF000u || size == 0x80000000u);
}

// The number of frames the header announces, or 0 where it is unknown or
// only an estimate. libsndfile shortens the length of a WAV file to what
// the file holds, so there the data chunk's own size is asked for; a
// stream written without knowing its length has none. MP3 and OGG lengths
// are estimates or come from the end of the file, which a cut file has
// lost.
uint64_t announced_frames(SNDFILE* file, const SF_INFO& info, bool seekable) {
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_MPEG || major == SF_FORMAT_OGG) return 0;
  if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) {
    const int bytes = wav_sample_bytes(info.format & SF_FORMAT_SUBMASK);
    SF_CHUNK_INFO chunk{};
    std::snprintf(chunk.id, sizeof chunk.id, "data");
    chunk.id_size = 4;
    SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(file, &chunk);
    SF_CHUNK_INFO found{};
    if (bytes == 0 || !it || sf_get_chunk_size(it, &found) != SF_ERR_NO_ERROR) return 0;
    if (unknown_wav_size(found.datalen, seekable)) return 0;
    return found.datalen / (static_cast<uint64_t>(bytes) * static_cast<uint64_t>(info.channels));
  }
  return info.frames > 0 && info.frames < SF_COUNT_MAX ? static_cast<uint64_t>(info.frames) : 0;
}

// "call.wav:left" -> ("call.wav", 0); "-:2" -> ("-", 1); anything else, or
// a name that exists as it is, stays whole with -1 (the mix of all).
std::pair<std::string, int> split_channel(const std::string& input) {
  const size_t colon = input.rfind(':');
  struct stat st {};
  if (colon == std::string::npos || colon == 0 || input == "-" || stat(input.c_str(), &st) == 0)
    return {input, -1};
  const std::string which = input.substr(colon + 1);
  int channel = -1;
  if (which == "left") channel = 0;
  else if (which == "right") channel = 1;
  else if (!which.empty() && which.size() <= 4 &&
           std::all_of(which.begin(), which.end(), [](char c) { return c >= '0' && c <= '9'; }))
    channel = std::stoi(which) - 1;
  if (channel < 0) return {input, -1};
  return {input.substr(0, colon), channel};
}

std::string time_of(uint64_t frames, int rate) {
  return EventWriter::clock(frames * kServiceSampleRate / static_cast<uint64_t>(rate));
}

}  // namespace

std::string FileSource::path_of(const std::string& input) { return split_channel(input).first; }

void FileSource::fail(const std::string& why) const {
  throw std::runtime_error("cannot read " + label_ + ": " + why);
}

FileSource::FileSource(std::string name, const std::string& input) : name_(std::move(name)) {
  const auto [path, channel] = split_channel(input);
  channel_ = channel;
  label_ = path == "-" ? "standard input" : "audio file '" + path + "'";
  try {
    input_ = std::make_unique<InputStream>(path);
  } catch (const std::runtime_error& e) {
    // "call.wav:0" beside an existing call.wav: a channel mistyped rather
    // than a file missing.
    std::string why = e.what();
    const size_t colon = path.rfind(':');
    struct stat st {};
    if (colon != std::string::npos && colon > 0 && stat(path.substr(0, colon).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      why += "; for one channel of " + path.substr(0, colon) + ", add :left, :right or :N, N from 1";
    fail(why);
  }

  SF_INFO info{};
  file_ = sf_open_virtual(InputStream::io(), SFM_READ, &info, input_.get());
  // A pipe whose decoder jumped far ahead and found nothing: again, with the
  // jump read through (a large chunk or tag before the audio).
  if (!file_ && input_->read_through()) {
    info = SF_INFO{};
    file_ = sf_open_virtual(InputStream::io(), SFM_READ, &info, input_.get());
  }
  if (!file_) fail(input_->lost().empty() ? sf_strerror(nullptr) : input_->lost());
  input_->opened();
  auto refuse = [&](const std::string& why) {
    sf_close(file_);
    file_ = nullptr;
    fail(why);
  };
  if (info.channels < 1 || info.samplerate < 1) refuse("no audio channels or no sample rate");
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG && !starts_like_mpeg(input_->head(8192)))
    refuse("Format not recognised (no header of a known audio format; "
           "convert raw samples to WAV first)");
  if (channel_ >= info.channels)
    refuse("it has " + std::to_string(info.channels) + (info.channels == 1 ? " channel" : " channels") +
           ", no channel " + std::to_string(channel_ + 1));
  channels_ = info.channels;
  rate_ = info.samplerate;
  announced_frames_ = announced_frames(file_, info, input_->seekable());
  pass_through_ = channels_ == 1 && rate_ == kServiceSampleRate &&
                  (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  if (!pass_through_ && rate_ != kServiceSampleRate) {
    int error = 0;
    converter_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
    if (!converter_) refuse(std::string("sample rate conversion failed: ") + src_strerror(error));
  }
}

void FileSource::stop_reading(const std::string& why) {
  file_ended_ = true;
  if (cut_short_.empty())
    cut_short_ = label_ + " is cut short: reading stopped at " + time_of(frames_read_, rate_) +
                 " (" + why + ")";
}

void FileSource::decoding_failed() {
  if (!input_->lost().empty()) fail(input_->lost());
  // Nothing decoded at all is not a cut file but one that cannot be read.
  if (frames_read_ == 0) fail(sf_strerror(file_));
  stop_reading(sf_strerror(file_));
}

void FileSource::check_length() {
  // Not the end of the audio: bytes a pipe no longer held.
  if (!input_->lost().empty()) fail(input_->lost());
  if (announced_frames_ > frames_read_)
    stop_reading("its header announces " + time_of(announced_frames_, rate_) +
                 "; the rest is missing");
}

FileSource::~FileSource() {
  if (converter_) src_delete(converter_);
  if (file_) sf_close(file_);
}

bool FileSource::convert_more() {
  converted_.erase(converted_.begin(), converted_.begin() + static_cast<long>(converted_from_));
  converted_from_ = 0;
  if (!file_ended_) {
    // SF_INFO.frames is not trusted: some formats only estimate it.
    frames_.resize(static_cast<size_t>(kChunkFrames) * channels_);
    sf_count_t got = sf_readf_float(file_, frames_.data(), kChunkFrames);
    const bool failed = sf_error(file_) != SF_ERR_NO_ERROR;
    got = std::max<sf_count_t>(got, 0);
    // libsndfile scales integer formats to [-1, 1) when reading floats.
    for (sf_count_t f = 0; f < got; ++f) {
      const float* frame = frames_.data() + static_cast<size_t>(f * channels_);
      if (channel_ >= 0) {
        mono_.push_back(frame[channel_]);
        continue;
      }
      float sum = 0.0f;
      for (int c = 0; c < channels_; ++c) sum += frame[c];
      mono_.push_back(sum / static_cast<float>(channels_));
    }
    frames_read_ += static_cast<uint64_t>(got);
    if (failed) decoding_failed();
    else if (got < kChunkFrames) {
      file_ended_ = true;
      check_length();
    }
  }
  if (!converter_) {
    converted_.insert(converted_.end(), mono_.begin(), mono_.end());
    mono_.clear();
    return !file_ended_;
  }
  if (converter_drained_) return false;

  const double ratio = static_cast<double>(kServiceSampleRate) / rate_;
  const size_t old_size = converted_.size();
  converted_.resize(old_size + static_cast<size_t>(static_cast<double>(mono_.size()) * ratio) + 256);
  SRC_DATA data{};
  data.data_in = mono_.data();
  data.input_frames = static_cast<long>(mono_.size());
  data.data_out = converted_.data() + old_size;
  data.output_frames = static_cast<long>(converted_.size() - old_size);
  data.src_ratio = ratio;
  data.end_of_input = file_ended_ ? 1 : 0;
  const int rc = src_process(converter_, &data);
  if (rc != 0) fail(std::string("sample rate conversion failed: ") + src_strerror(rc));
  mono_.erase(mono_.begin(), mono_.begin() + data.input_frames_used);
  converted_.resize(old_size + static_cast<size_t>(data.output_frames_gen));
  if (file_ended_ && mono_.empty() && data.output_frames_gen == 0) converter_drained_ = true;
  return !converter_drained_;
}

size_t FileSource::read(int16_t* out, size_t count) {
  if (pass_through_) {
    // Already in the service's format: no conversion that could alter a sample.
    size_t done = 0;
    while (done < count && !file_ended_) {
      const sf_count_t got = sf_read_short(file_, out + done, static_cast<sf_count_t>(count - done));
      if (got > 0) {
        done += static_cast<size_t>(got);
        frames_read_ += static_cast<uint64_t>(got);
      }
      if (sf_error(file_) != SF_ERR_NO_ERROR) {
        decoding_failed();
      } else if (got <= 0) {
        file_ended_ = true;
        check_length();
      }
    }
    handed_out_ += done;
    return done;
  }

  // The source ends at exactly round(frames * 16000 / rate) samples. Until
  // the file's end is known, no more than the frames decoded so far account
  // for are handed out, so nothing beyond that length ever leaves.
  auto limit = [&]() -> uint64_t {
    const uint64_t r = static_cast<uint64_t>(rate_);
    return file_ended_ ? (frames_read_ * kServiceSampleRate + r / 2) / r
                       : frames_read_ * kServiceSampleRate / r;
  };
  size_t done = 0;
  bool more = true;  // whether decoding can still add converted samples
  while (done < count) {
    const uint64_t room = limit() - std::min(limit(), handed_out_);
    const size_t available = converted_.size() - converted_from_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({count - done, available, room}));
    if (n > 0) {
      // Scales by 32768 and clips to the 16-bit range.
      src_float_to_short_array(converted_.data() + converted_from_, out + done, static_cast<int>(n));
      converted_from_ += n;
      done += n;
      handed_out_ += n;
      continue;
    }
    if (file_ended_ && room == 0) break;  // the whole length has been handed out
    if (!more) {
      // Used up: the converter's last partial sample, if any, is padded.
      const size_t pad = static_cast<size_t>(std::min<uint64_t>(count - done, room));
      std::fill(out + done, out + done + pad, int16_t{0});
      done += pad;
      handed_out_ += pad;
      break;
    }
    more = convert_more();
  }
  return done;
}

}  // namespace varden::transcribe
