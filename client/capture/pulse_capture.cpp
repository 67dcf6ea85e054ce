#include "capture/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "output/event_writer.h"

namespace varden::transcribe {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 16000;
constexpr pa_usec_t kTickUsec = 50000;
// Asked of the server: fragments of 100 ms, so that audio comes in blocks
// about the size the client sends.
constexpr uint32_t kFragmentBytes = kRate / 10 * 2;
// After a stop, how long to wait for the audio recorded up to the stop that
// is still on its way through the server.
constexpr auto kDrainLimit = std::chrono::milliseconds(500);

std::string seconds_text(uint64_t samples) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", double(samples) / kRate);
  return buf;
}

}  // namespace

struct PulseCapture::Impl {
  struct Stream {
    Impl* owner = nullptr;
    size_t index = 0;
    std::string source, device;
    pa_stream* stream = nullptr;
    CaptureTimeline timeline;
    bool ready = false, failed = false, ended = false;
    bool overflowed = false;  // the server reported losing audio since the last arrival
    bool odd = false;         // a byte of a sample is waiting for its other half
    uint8_t odd_byte = 0;
    std::vector<int16_t> arrived;
    int64_t latency = -1;     // samples, from the sound server; -1 until known
  };

  TimelineSettings settings;
  int timeout_seconds = 10;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_time_event* tick = nullptr;
  std::vector<std::unique_ptr<Stream>> streams;

  // Under the main loop's lock.
  bool running = false;  // the main loop's thread
  bool recording = false, stopping = false;
  Clock::time_point t0, stop_time;

  // Under `mutex` (taken inside the main loop's lock, never the other way).
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<CaptureEvent> events;
  size_t open_sources = 0;
  bool started = false;

  uint64_t clock_at(Clock::time_point t) const {
    if (t <= t0) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - t0).count();
    return static_cast<uint64_t>(us) * kRate / 1000000;
  }

  // When the last sample read from a stream was recorded: the clock less
  // the stream's latency as the sound server first reports it, so that
  // sources with different buffering still meet on the true timeline (the
  // echo of the system audio in the microphone then never comes before
  // it). The first report holds for the whole capture: a latency that
  // moved with the server's buffers would shift the positions with it
  // (and one read in a stall would be taken for lost audio). Until there
  // is a report, the clock as it is; more than a second is not believed.
  static uint64_t recorded_at(Stream& s, uint64_t clock) {
    if (s.latency < 0) {
      pa_usec_t usec = 0;
      int negative = 0;
      if (pa_stream_get_latency(s.stream, &usec, &negative) == 0)
        s.latency = negative ? 0 : static_cast<int64_t>(std::min<uint64_t>(usec, 1000000) * kRate / 1000000);
    }
    const auto latency = static_cast<uint64_t>(std::max<int64_t>(0, s.latency));
    return clock - std::min(clock, latency);
  }

  std::string server_error() const { return pa_strerror(pa_context_errno(context)); }

  // Waits on the main loop (its lock held) until `done`; the tick wakes the
  // wait regularly so the deadline and the connection are checked.
  template <typename Done>
  void wait(Done done, const char* what) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
        throw CaptureError(std::string("lost the connection to the sound server while ") + what +
                           ": " + server_error());
      if (Clock::now() >= deadline)
        throw CaptureError(std::string("the sound server did not answer within ") +
                           std::to_string(timeout_seconds) + " s while " + what);
      pa_threaded_mainloop_wait(loop);
    }
  }

  void wait_for(pa_operation* op, const char* what) {
    if (!op) throw CaptureError(std::string("the sound server refused ") + what + ": " + server_error());
    try {
      wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, what);
    } catch (...) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
      throw;
    }
    pa_operation_unref(op);
  }

  struct SourceEntry {
    std::string name, description, monitor_of;
  };
  struct ServerView {
    std::string default_sink, default_source;
    std::vector<SourceEntry> sources;
  };
  struct Query {
    Impl* self;
    ServerView* view;
  };

  // The defaults and the sources the server has now. Main loop locked.
  ServerView query(const char* what) {
    ServerView view;
    Query q{this, &view};
    wait_for(pa_context_get_server_info(
                 context,
                 [](pa_context*, const pa_server_info* info, void* data) {
                   auto* q = static_cast<Query*>(data);
                   if (info && info->default_sink_name) q->view->default_sink = info->default_sink_name;
                   if (info && info->default_source_name)
                     q->view->default_source = info->default_source_name;
                   pa_threaded_mainloop_signal(q->self->loop, 0);
                 },
                 &q),
             what);
    wait_for(pa_context_get_source_info_list(
                 context,
                 [](pa_context*, const pa_source_info* info, int eol, void* data) {
                   auto* q = static_cast<Query*>(data);
                   if (eol == 0 && info) {
                     SourceEntry e;
                     e.name = info->name ? info->name : "";
                     e.description = info->description ? info->description : "";
                     if (info->monitor_of_sink_name) e.monitor_of = info->monitor_of_sink_name;
                     q->view->sources.push_back(std::move(e));
                   }
                   pa_threaded_mainloop_signal(q->self->loop, 0);
                 },
                 &q),
             what);
    return view;
  }

  // Closes a stream without hearing from it again. Main loop locked.
  static void release(Stream& s) {
    if (!s.stream) return;
    pa_stream_set_state_callback(s.stream, nullptr, nullptr);
    pa_stream_set_read_callback(s.stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(s.stream, nullptr, nullptr);
    pa_stream_disconnect(s.stream);
    pa_stream_unref(s.stream);
    s.stream = nullptr;
  }

  ~Impl() {
    if (!loop) return;
    if (running) pa_threaded_mainloop_lock(loop);
    recording = false;
    for (auto& s : streams) release(*s);
    if (tick) pa_threaded_mainloop_get_api(loop)->time_free(tick);
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (running) {
      pa_threaded_mainloop_unlock(loop);
      pa_threaded_mainloop_stop(loop);
    }
    pa_threaded_mainloop_free(loop);
  }

  // Hands out the blocks that are ready. Main loop thread. The reader is
  // woken only when there is something for it: the tick comes far more
  // often than blocks do.
  void push_blocks(Stream& s) {
    TimelineBlock block;
    std::lock_guard<std::mutex> lock(mutex);
    bool pushed = false;
    while (s.timeline.pop(block)) {
      CaptureEvent e;
      e.kind = CaptureEvent::Kind::audio;
      e.source = s.index;
      e.start = block.start;
      e.samples = std::move(block.samples);
      events.push_back(std::move(e));
      pushed = true;
    }
    if (pushed) changed.notify_all();
  }

  void notice(Stream& s, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    CaptureEvent e;
    e.kind = CaptureEvent::Kind::notice;
    e.source = s.index;
    e.message = s.source + ": " + message;
    events.push_back(std::move(e));
    changed.notify_all();
  }

  void report(Stream& s, CaptureTimeline::Gap gap, const char* why) {
    if (gap == CaptureTimeline::Gap::opened) {
      push_blocks(s);
      notice(s, "no audio from " + s.device + " since " + EventWriter::clock(s.timeline.gap_from()) +
                    "; silence stands in for it");
    } else if (gap == CaptureTimeline::Gap::closed) {
      push_blocks(s);
      notice(s, seconds_text(s.timeline.gap_samples()) + " of audio lost at " +
                    EventWriter::clock(s.timeline.gap_from()) + " (" + why +
                    "); filled with silence so that later timestamps stay right");
    }
  }

  // Ends a source: the rest of its audio, then its end. Main loop thread.
  void end(Stream& s, const std::string& why, bool everything = false) {
    if (s.ended) return;
    s.ended = true;
    report(s, s.timeline.finish(), "the device delivered nothing");
    push_blocks(s);
    if (s.stream) {
      pa_stream_set_read_callback(s.stream, nullptr, nullptr);
      pa_stream_set_overflow_callback(s.stream, nullptr, nullptr);
    }
    std::lock_guard<std::mutex> lock(mutex);
    CaptureEvent e;
    e.kind = CaptureEvent::Kind::ended;
    e.source = s.index;
    e.message = why;
    e.everything = everything;
    events.push_back(std::move(e));
    --open_sources;
    changed.notify_all();
  }

  void drained_check(Stream& s, Clock::time_point now) {
    if (!stopping || s.ended) return;
    if (s.timeline.end() >= s.timeline.expected_end(clock_at(stop_time)) ||
        now >= stop_time + kDrainLimit) {
      end(s, "");
      if (s.stream) pa_stream_disconnect(s.stream);
    }
  }

  static void on_context(pa_context* c, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && self->recording) {
      for (auto& s : self->streams)
        self->end(*s, "the sound server went away (" + self->server_error() + ")", true);
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void on_stream_state(pa_stream* stream, void* data) {
    auto* s = static_cast<Stream*>(data);
    Impl* self = s->owner;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) s->ready = true;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      s->failed = true;
      if (self->recording && !s->ended)
        self->end(*s, "the device " + s->device + " went away (" + self->server_error() + ")");
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void on_overflow(pa_stream*, void* data) { static_cast<Stream*>(data)->overflowed = true; }

  static void on_read(pa_stream* stream, size_t, void* data) {
    auto* s = static_cast<Stream*>(data);
    Impl* self = s->owner;
    bool hole = false;
    s->arrived.clear();
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      size_t n = 0;
      if (pa_stream_peek(stream, &bytes, &n) < 0 || n == 0) break;
      if (bytes) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        size_t i = 0;
        if (s->odd) {
          s->arrived.push_back(static_cast<int16_t>(s->odd_byte | (p[0] << 8)));
          s->odd = false;
          i = 1;
        }
        for (; i + 1 < n; i += 2) s->arrived.push_back(static_cast<int16_t>(p[i] | (p[i + 1] << 8)));
        if (i < n) {
          s->odd = true;
          s->odd_byte = p[i];
        }
      } else {
        // A hole: audio the server does not have.
        s->arrived.insert(s->arrived.end(), n / 2, int16_t{0});
        hole = true;
      }
      pa_stream_drop(stream);
    }
    if (!self->recording || s->ended || s->arrived.empty()) return;
    const auto now = Clock::now();
    const bool lost = s->overflowed || hole;
    const char* why = s->overflowed ? "the capture overran" : hole ? "the sound server dropped it"
                                                                   : "the device stalled";
    s->overflowed = false;
    self->report(*s,
                 s->timeline.arrived(s->arrived.data(), s->arrived.size(),
                                     recorded_at(*s, self->clock_at(now)), lost),
                 why);
    self->push_blocks(*s);
    self->drained_check(*s, now);
  }

  static void on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* data) {
    auto* self = static_cast<Impl*>(data);
    pa_context_rttime_restart(self->context, e, pa_rtclock_now() + kTickUsec);
    if (self->recording) {
      const auto now = Clock::now();
      for (auto& s : self->streams) {
        if (s->ended) continue;
        self->report(*s, s->timeline.tick(self->clock_at(now)), "the device stalled");
        self->push_blocks(*s);
        self->drained_check(*s, now);
      }
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }
};

PulseCapture::PulseCapture(TimelineSettings timeline, int timeout_seconds)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.settings = timeline;
  m.timeout_seconds = timeout_seconds;
  m.loop = pa_threaded_mainloop_new();
  if (m.loop)
    m.context = pa_context_new(pa_threaded_mainloop_get_api(m.loop), "varden-asr-transcribe");
  if (!m.context) throw CaptureError("cannot connect to the sound server: out of memory");
  pa_context_set_state_callback(m.context, &Impl::on_context, &m);
  // A client that records never starts a sound server of its own.
  if (pa_context_connect(m.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    throw CaptureError("cannot connect to the sound server: " + m.server_error());
  if (pa_threaded_mainloop_start(m.loop) < 0)
    throw CaptureError("cannot connect to the sound server: cannot start a thread");
  m.running = true;
  pa_threaded_mainloop_lock(m.loop);
  m.tick = pa_context_rttime_new(m.context, pa_rtclock_now() + kTickUsec, &Impl::on_tick, &m);
  std::string failure;
  try {
    m.wait([&] { return pa_context_get_state(m.context) == PA_CONTEXT_READY; }, "connecting");
  } catch (const CaptureError& e) {
    failure = PA_CONTEXT_IS_GOOD(pa_context_get_state(m.context)) ? e.what() : m.server_error();
  }
  pa_threaded_mainloop_unlock(m.loop);
  if (!failure.empty()) throw CaptureError("cannot connect to the sound server: " + failure);
}

PulseCapture::~PulseCapture() = default;

std::vector<CaptureDevice> PulseCapture::devices() {
  Impl& m = *impl_;
  pa_threaded_mainloop_lock(m.loop);
  Impl::ServerView view;
  try {
    view = m.query("listing the devices");
  } catch (...) {
    pa_threaded_mainloop_unlock(m.loop);
    throw;
  }
  pa_threaded_mainloop_unlock(m.loop);
  std::vector<CaptureDevice> out;
  for (const auto& s : view.sources) {
    CaptureDevice d;
    d.name = s.name;
    d.description = s.description;
    d.default_microphone = s.name == view.default_source;
    d.default_system = !s.monitor_of.empty() && s.monitor_of == view.default_sink;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> PulseCapture::start(const std::vector<CaptureRequest>& requests) {
  Impl& m = *impl_;
  pa_threaded_mainloop_lock(m.loop);
  struct Unlock {
    pa_threaded_mainloop* loop;
    ~Unlock() { pa_threaded_mainloop_unlock(loop); }
  } unlock{m.loop};
  if (!m.streams.empty()) throw CaptureError("capture has already started");

  const Impl::ServerView view = m.query("looking up the devices");
  auto find = [&](const std::string& name) -> const Impl::SourceEntry* {
    for (const auto& s : view.sources)
      if (s.name == name) return &s;
    return nullptr;
  };
  auto monitor_of = [&](const std::string& sink) -> const Impl::SourceEntry* {
    for (const auto& s : view.sources)
      if (!s.monitor_of.empty() && s.monitor_of == sink) return &s;
    return nullptr;
  };

  std::vector<std::string> devices;
  for (const CaptureRequest& r : requests) {
    const Impl::SourceEntry* entry = nullptr;
    if (r.source == "system") {
      // A sink's name stands for its monitor: what it plays.
      entry = r.device.empty() ? monitor_of(view.default_sink)
                               : (find(r.device) ? find(r.device) : monitor_of(r.device));
      if (!entry && r.device.empty())
        throw CaptureError("the sound server has no default output whose sound could be captured; "
                           "name a device with --system-device (see --list-devices)");
    } else {
      entry = find(r.device.empty() ? view.default_source : r.device);
      if (!entry && r.device.empty())
        throw CaptureError("the sound server has no default input; name a device with "
                           "--microphone-device (see --list-devices)");
    }
    if (!entry)
      throw CaptureError("there is no sound device named '" + r.device + "' to capture the " +
                         r.source + " from (see --list-devices)");
    devices.push_back(entry->name);
  }

  // The timeline starts now; each source's first audio is placed by the
  // clock when it arrives, so streams that take different times to open
  // still share it. (Streams made corked to start them together would be
  // no better: a null sink's monitor may then deliver nothing for seconds.)
  m.t0 = Clock::now();
  m.recording = true;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.open_sources = requests.size();
  }
  try {
    for (size_t i = 0; i < requests.size(); ++i) {
      auto s = std::make_unique<Impl::Stream>();
      s->owner = &m;
      s->index = i;
      s->source = requests[i].source;
      s->device = devices[i];
      s->timeline = CaptureTimeline(m.settings);
      const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 1};
      s->stream = pa_stream_new(m.context, requests[i].source.c_str(), &format, nullptr);
      if (!s->stream) throw CaptureError("cannot record from " + devices[i] + ": " + m.server_error());
      pa_stream_set_state_callback(s->stream, &Impl::on_stream_state, s.get());
      pa_stream_set_read_callback(s->stream, &Impl::on_read, s.get());
      pa_stream_set_overflow_callback(s->stream, &Impl::on_overflow, s.get());
      pa_buffer_attr attr;
      std::memset(&attr, 0xff, sizeof attr);
      attr.fragsize = kFragmentBytes;
      // A device that goes away ends the source instead of being replaced
      // by whatever the server would move the stream to.
      // The server keeps the stream's timing up to date, for its latency.
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                        PA_STREAM_INTERPOLATE_TIMING |
                                                        PA_STREAM_AUTO_TIMING_UPDATE);
      Impl::Stream& ref = *s;
      m.streams.push_back(std::move(s));
      if (pa_stream_connect_record(ref.stream, devices[i].c_str(), &attr, flags) < 0)
        throw CaptureError("cannot record from " + devices[i] + ": " + m.server_error());
    }
    for (auto& s : m.streams) {
      m.wait([&] { return s->ready || s->failed; }, "opening the devices");
      if (s->failed) throw CaptureError("cannot record from " + s->device + ": " + m.server_error());
    }
  } catch (...) {
    m.recording = false;
    for (auto& s : m.streams) Impl::release(*s);
    m.streams.clear();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.events.clear();
    m.open_sources = 0;
    throw;
  }
  std::lock_guard<std::mutex> lock(m.mutex);
  m.started = true;
  return devices;
}

bool PulseCapture::next(CaptureEvent& event, Clock::time_point deadline) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.mutex);
  m.changed.wait_until(lock, deadline, [&] {
    return !m.events.empty() || (m.started && m.open_sources == 0);
  });
  if (m.events.empty()) return false;
  event = std::move(m.events.front());
  m.events.pop_front();
  return true;
}

bool PulseCapture::finished() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.started && m.open_sources == 0 && m.events.empty();
}

void PulseCapture::stop() {
  Impl& m = *impl_;
  pa_threaded_mainloop_lock(m.loop);
  if (!m.stopping) {
    m.stopping = true;
    m.stop_time = Clock::now();
  }
  pa_threaded_mainloop_unlock(m.loop);
}

}  // namespace varden::transcribe
