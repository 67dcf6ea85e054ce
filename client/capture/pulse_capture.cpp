#include "capture/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
    std::string source;
    std::string requested;  // the device asked for; empty: the default, followed
    std::string device;     // what it records from now; empty while there is none
    bool monitor = false;   // `device` is an output's monitor
    pa_stream* stream = nullptr;
    CaptureTimeline timeline;
    bool ready = false, failed = false, ended = false;
    bool odd = false;         // a byte of a sample is waiting for its other half
    uint8_t odd_byte = 0;
    std::vector<int16_t> arrived;
    int64_t latency = -1;     // samples, from the sound server; -1 until known
    bool measured = false;    // `latency` is the present stream's own
    int64_t first_latency = -1;  // of the source's first stream
    Clock::time_point first_read;  // of the present stream; unset before it
    int64_t last_usec = -1;   // the latency at the read before, while not settled
    Clock::time_point last_read;
    std::vector<int16_t> held;  // read before the stream's latency was known
    uint64_t dropped_told = 0;  // late samples left out, as far as told
    std::string restart_why;  // what the silence of the last restart stands in for
    bool missing = false;     // no device to record from, since `missing_since`
    Clock::time_point missing_since;
  };

  TimelineSettings settings;
  RecoverySettings recovery;
  int timeout_seconds = 10;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_time_event* tick = nullptr;
  std::vector<std::unique_ptr<Stream>> streams;

  // Under the main loop's lock.
  bool running = false;  // the main loop's thread
  bool recording = false, stopping = false;
  Clock::time_point t0, stop_time, last_tick;
  // The connection: lost at `lost_at`, tried again at `next_attempt`.
  bool connected = true, context_dead = false;
  Clock::time_point lost_at, next_attempt;
  std::chrono::milliseconds backoff{0};
  std::string lost_reason;
  // A look at the server's defaults and devices is on its way; another one
  // is wanted after it.
  bool refreshing = false, refresh_again = false;
  struct Refresh;
  Refresh* in_flight = nullptr;  // its state, freed with the connection if it never answers
  Clock::time_point attempt_started;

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
  // the stream's latency as the sound server reports it, so that sources
  // with different buffering still meet on the true timeline (the echo of
  // the system audio in the microphone then never comes before it). One
  // report holds for the stream's life: a latency that moved with the
  // server's buffers would shift the positions with it. Until the present
  // stream has one, the one of the stream before it (a restart), else the
  // clock as it is (only the checks for silence use it meanwhile).
  // Arrivals and the checks for silence use the same clock.
  static uint64_t recorded_at(const Stream& s, uint64_t clock) {
    const auto latency = static_cast<uint64_t>(std::max<int64_t>(0, s.latency));
    return clock - std::min(clock, latency);
  }
  // Takes the stream's latency from the server once it has settled: the
  // same (within 30 ms) at two reads at least 40 ms apart. A first read
  // that brings a backlog (a device that kept what it recorded before the
  // stream opened) comes with a latency that only says how much of it is
  // still on its way, and that shrinks from read to read. After a second of
  // reads, what the server says (up to a second) is taken.
  static bool measure_latency(Stream& s, Clock::time_point now) {
    if (s.measured) return true;
    if (!s.stream || !s.ready) return false;
    if (s.monitor) {
      // An output's monitor has its audio as the output takes it to play,
      // never after it was heard: what the server says of its latency is
      // the output's own timing (how far ahead of, or behind, its clock it
      // plays; a null sink that has just woken up says it is most of a
      // second behind), not a time its audio waited on the way to us. It
      // is placed when it arrives.
      s.latency = 0;
      s.measured = true;
      return true;
    }
    if (s.first_read == Clock::time_point{}) s.first_read = now;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(s.stream, &usec, &negative) != 0) return false;
    if (negative) usec = 0;
    const auto value = static_cast<int64_t>(usec);
    const bool settled = s.last_usec >= 0 && now - s.last_read >= std::chrono::milliseconds(40) &&
                         std::abs(value - s.last_usec) <= 30000;
    if (!settled && now - s.first_read < std::chrono::seconds(1)) {
      if (s.last_usec < 0 || now - s.last_read >= std::chrono::milliseconds(40)) {
        s.last_usec = value;
        s.last_read = now;
      }
      return false;
    }
    s.latency = static_cast<int64_t>(std::min<uint64_t>(usec, 1000000) * kRate / 1000000);
    // A stream made anew (another device, a new connection) is never taken
    // as further behind than the source's first: right after a server
    // comes back, its reports have been seen half a second too high, which
    // would place everything after that much early.
    if (s.first_latency < 0)
      s.first_latency = s.latency;
    else
      s.latency = std::min(s.latency, s.first_latency);
    s.measured = true;
    return true;
  }

  std::string server_error() const {
    return context ? pa_strerror(pa_context_errno(context)) : "not connected";
  }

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

    const SourceEntry* find(const std::string& name) const {
      for (const auto& s : sources)
        if (s.name == name) return &s;
      return nullptr;
    }
    const SourceEntry* monitor_of(const std::string& sink) const {
      for (const auto& s : sources)
        if (!s.monitor_of.empty() && s.monitor_of == sink) return &s;
      return nullptr;
    }
    // What a source records from: a named device (for the system audio a
    // sink's name stands for its monitor), else the default input (never a
    // monitor, which a server falls back to when it has no input left) or
    // the monitor of the default output. Null when there is none.
    const SourceEntry* target(const std::string& source, const std::string& device) const {
      if (source == "system")
        return device.empty() ? monitor_of(default_sink) : (find(device) ? find(device) : monitor_of(device));
      const SourceEntry* e = find(device.empty() ? default_source : device);
      if (e && device.empty() && !e->monitor_of.empty()) return nullptr;
      return e;
    }
  };
  struct Query {
    Impl* self;
    ServerView* view;
  };

  static void on_server_info(pa_context*, const pa_server_info* info, void* data) {
    auto* q = static_cast<Query*>(data);
    if (info && info->default_sink_name) q->view->default_sink = info->default_sink_name;
    if (info && info->default_source_name) q->view->default_source = info->default_source_name;
    pa_threaded_mainloop_signal(q->self->loop, 0);
  }
  static void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    if (eol == 0 && info) {
      SourceEntry e;
      e.name = info->name ? info->name : "";
      e.description = info->description ? info->description : "";
      if (info->monitor_of_sink_name) e.monitor_of = info->monitor_of_sink_name;
      q->view->sources.push_back(std::move(e));
    }
    pa_threaded_mainloop_signal(q->self->loop, 0);
  }

  // The defaults and the sources the server has now. Main loop locked.
  ServerView query(const char* what) {
    ServerView view;
    Query q{this, &view};
    wait_for(pa_context_get_server_info(context, &Impl::on_server_info, &q), what);
    wait_for(pa_context_get_source_info_list(context, &Impl::on_source_info, &q), what);
    return view;
  }

  // The same without waiting, while recording: the answer goes to apply().
  // Main loop thread.
  struct Refresh {
    Impl* self;
    pa_context* context;
    ServerView view;
    Query query;
  };
  void refresh() {
    if (!connected || !context || pa_context_get_state(context) != PA_CONTEXT_READY) return;
    if (refreshing) {
      refresh_again = true;
      return;
    }
    auto* r = new Refresh{this, context, {}, {this, nullptr}};
    r->query.view = &r->view;
    in_flight = r;
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context* c, const pa_server_info* info, void* data) {
          auto* r = static_cast<Refresh*>(data);
          on_server_info(c, info, &r->query);
          pa_operation* next = pa_context_get_source_info_list(
              c,
              [](pa_context* c, const pa_source_info* info, int eol, void* data) {
                auto* r = static_cast<Refresh*>(data);
                if (eol == 0) return on_source_info(c, info, eol, &r->query);
                Impl* self = r->self;
                self->refreshing = false;
                self->in_flight = nullptr;
                if (eol > 0 && c == self->context) self->apply(r->view);
                delete r;
                if (self->refresh_again) {
                  self->refresh_again = false;
                  self->refresh();
                }
              },
              r);
          if (next) {
            pa_operation_unref(next);
          } else {
            r->self->refreshing = false;
            r->self->in_flight = nullptr;
            delete r;
          }
        },
        r);
    if (!op) {
      in_flight = nullptr;
      delete r;
      return;
    }
    refreshing = true;
    pa_operation_unref(op);
  }

  // Closes a stream without hearing from it again. Main loop locked.
  static void release(Stream& s) {
    if (!s.stream) return;
    pa_stream_set_state_callback(s.stream, nullptr, nullptr);
    pa_stream_set_read_callback(s.stream, nullptr, nullptr);
    if (pa_stream_get_state(s.stream) == PA_STREAM_READY || pa_stream_get_state(s.stream) == PA_STREAM_CREATING)
      pa_stream_disconnect(s.stream);
    pa_stream_unref(s.stream);
    s.stream = nullptr;
    s.ready = false;
    s.odd = false;
  }

  ~Impl() {
    if (!loop) return;
    if (running) pa_threaded_mainloop_lock(loop);
    recording = false;
    for (auto& s : streams) release(*s);
    if (tick) pa_threaded_mainloop_get_api(loop)->time_free(tick);
    drop_context();
    if (running) {
      pa_threaded_mainloop_unlock(loop);
      pa_threaded_mainloop_stop(loop);
    }
    pa_threaded_mainloop_free(loop);
  }

  void drop_context() {
    if (!context) return;
    delete in_flight;
    in_flight = nullptr;
    refreshing = refresh_again = false;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  // Opens a stream on `device` for `s`. Main loop locked. False (with the
  // server's word in `error`) when the server refuses it at once.
  bool open_stream(Stream& s, const SourceEntry& entry, std::string& error) {
    const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 1};
    const std::string& device = entry.name;
    s.device = device;
    s.monitor = !entry.monitor_of.empty();
    s.ready = s.failed = false;
    s.measured = false;
    s.last_usec = -1;
    s.held.clear();
    s.first_read = Clock::time_point{};
    s.stream = pa_stream_new(context, s.source.c_str(), &format, nullptr);
    if (!s.stream) {
      error = server_error();
      return false;
    }
    pa_stream_set_state_callback(s.stream, &Impl::on_stream_state, &s);
    pa_stream_set_read_callback(s.stream, &Impl::on_read, &s);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = kFragmentBytes;
    // The stream stays on its device: where the capture follows the
    // default, it moves by itself (from a known moment, on the timeline),
    // and a named device that goes away is waited for instead of being
    // replaced by whatever the server would move the stream to.
    // The server keeps the stream's timing up to date, for its latency.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(s.stream, device.c_str(), &attr, flags) < 0) {
      error = server_error();
      release(s);
      return false;
    }
    return true;
  }

  void post(CaptureEvent e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
    changed.notify_all();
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

  // A word for the user: about a source (`s`), or about the capture.
  void notice(Stream* s, const std::string& message) {
    CaptureEvent e;
    e.kind = CaptureEvent::Kind::notice;
    e.source = s ? s->index : 0;
    e.message = s ? s->source + ": " + message : message;
    post(std::move(e));
  }

  void report(Stream& s, CaptureTimeline::Gap gap, const char* why) {
    using Gap = CaptureTimeline::Gap;
    if (gap == Gap::none) return;
    push_blocks(s);
    const std::string from = EventWriter::clock(s.timeline.gap_from());
    const std::string device = s.device.empty() ? "the device" : s.device;
    std::string text;
    if (gap == Gap::opened) {
      text = "no audio from " + device + " since " + from + "; waiting for it";
    } else if (gap == Gap::filling) {
      text = "still no audio from " + device + " since " + from + "; silence stands in for it";
    } else if (gap == Gap::late) {
      text = "the audio from " + from + " came " + seconds_text(s.timeline.late_samples()) +
             " late (its delivery was held up); nothing was lost";
    } else if (!s.restart_why.empty()) {
      text = seconds_text(s.timeline.gap_samples()) + " of silence at " + from + " " + s.restart_why;
      s.restart_why.clear();
    } else {
      text = seconds_text(s.timeline.gap_samples()) + " of audio lost at " + from + " (" + why +
             "); filled with silence so that later timestamps stay right";
    }
    const uint64_t dropped = s.timeline.dropped_samples();
    if (dropped > s.dropped_told) {
      text += "; " + seconds_text(dropped - s.dropped_told) + " of audio that came later than that was left out";
      s.dropped_told = dropped;
    }
    notice(&s, text);
  }

  // Audio that waited for the stream's latency goes on as it is: the stream
  // ends before it had one.
  void place_held(Stream& s) {
    if (s.held.empty()) return;
    report(s, s.timeline.arrived(s.held.data(), s.held.size(), recorded_at(s, clock_at(Clock::now()))),
           "the device stalled");
    s.held.clear();
    push_blocks(s);
  }

  // Ends a source: the rest of its audio, then its end. Main loop thread.
  void end(Stream& s, const std::string& why, bool everything = false) {
    if (s.ended) return;
    place_held(s);
    s.ended = true;
    report(s, s.timeline.finish(), "the device delivered nothing");
    push_blocks(s);
    release(s);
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

  // The source's audio comes from `target` from now on (or from nowhere
  // yet, with `target` null): silence stands in from where the old stream's
  // audio ends until the new one's begins.
  void restart(Stream& s, const SourceEntry* target, const std::string& why) {
    const auto now = Clock::now();
    if (s.stream || !s.device.empty()) {
      // What the old stream has delivered is placed before the restart;
      // a source that had no stream already stands in silence since its own.
      if (s.stream) drain(s, false);
      place_held(s);
      release(s);
      s.timeline.restart(recorded_at(s, clock_at(now)));
      push_blocks(s);
      s.restart_why = why;
      CaptureEvent e;
      e.kind = CaptureEvent::Kind::restarted;
      e.source = s.index;
      e.start = s.timeline.end();
      post(std::move(e));
    }
    s.device.clear();
    if (!target) {
      if (!s.missing) s.missing_since = now;
      s.missing = true;
      return;
    }
    std::string error;
    if (!open_stream(s, *target, error)) {
      notice(&s, "cannot record from " + target->name + ": " + error);
      s.device.clear();
      if (!s.missing) s.missing_since = now;
      s.missing = true;
      return;
    }
    s.missing = false;
  }

  // The device of `s` went away (or its stream failed).
  void device_lost(Stream& s, const std::string& reason) {
    const std::string gone = s.device;
    restart(s, nullptr, "while there was no device to record from");
    const std::string wait = seconds_text(static_cast<uint64_t>(recovery.wait_seconds * kRate));
    notice(&s, "the device " + gone + " went away (" + reason + "); " +
                   (s.requested.empty() ? "waiting up to " + wait + " for another " +
                                              (s.source == "system" ? "output" : "input")
                                        : "waiting up to " + wait + " for it to come back"));
    refresh();
  }

  // What the server has now: each source goes to where it should record from.
  void apply(const ServerView& view) {
    if (!recording) return;
    for (auto& p : streams) {
      Stream& s = *p;
      if (s.ended || (stopping && s.device.empty())) continue;
      const SourceEntry* target = view.target(s.source, s.requested);
      if (!target || target->name == s.device) continue;
      if (!s.device.empty() && !s.requested.empty()) continue;  // a named device is kept
      const std::string was = s.device;
      const std::string what = s.source == "system" ? "output" : "input";
      if (was.empty()) {
        restart(s, target, "while there was no device to record from");
        notice(&s, "now recording from " + target->name);
      } else {
        restart(s, target, "for the switch to " + target->name);
        notice(&s, "the default " + what + " is now " +
                       (s.source == "system" ? target->monitor_of + ", recording its monitor " : "") +
                       target->name + " (was " + was + "); silence stands in for the switch-over");
      }
    }
  }

  void drained_check(Stream& s, Clock::time_point now) {
    if (!stopping || s.ended) return;
    if (!s.stream || s.timeline.end() >= s.timeline.expected_end(clock_at(stop_time)) ||
        now >= stop_time + kDrainLimit)
      end(s, "");
  }

  static void on_subscribe(pa_context* c, pa_subscription_event_type_t, uint32_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (c == self->context) self->refresh();
  }

  static void on_context(pa_context* c, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (c != self->context) return;
    const pa_context_state_t state = pa_context_get_state(c);
    if (self->recording && state == PA_CONTEXT_READY && !self->connected) {
      // Back: everything is looked up afresh, and each source reopened.
      self->connected = true;
      self->backoff = std::chrono::milliseconds(0);
      self->refreshing = self->refresh_again = false;
      pa_context_set_subscribe_callback(c, &Impl::on_subscribe, self);
      pa_operation* op = pa_context_subscribe(
          c, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
          nullptr, nullptr);
      if (op) pa_operation_unref(op);
      const auto away = std::chrono::duration<double>(Clock::now() - self->lost_at).count();
      char text[96];
      std::snprintf(text, sizeof text, "reconnected to the sound server after %.1f s", away);
      self->notice(nullptr, text);
      self->refresh();
    } else if (!PA_CONTEXT_IS_GOOD(state) && self->recording) {
      if (self->connected) {
        self->connected = false;
        self->lost_at = Clock::now();
        self->lost_reason = self->server_error();
        self->backoff = std::chrono::milliseconds(0);
        for (auto& s : self->streams)
          if (!s->ended) self->restart(*s, nullptr, "while the sound server was away");
        const std::string wait = seconds_text(static_cast<uint64_t>(self->recovery.wait_seconds * kRate));
        self->notice(nullptr, "the sound server went away (" + self->lost_reason + "); reconnecting for up to " + wait);
      }
      // Freed from the tick, not from inside its own callback; the tick
      // tries again when the back-off allows.
      self->context_dead = true;
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  // Tries the server again, once the back-off allows. Main loop thread.
  void reconnect(Clock::time_point now) {
    if (context_dead) {
      drop_context();
      context_dead = false;
    }
    if (context && pa_context_get_state(context) != PA_CONTEXT_READY &&
        now - attempt_started > std::chrono::seconds(3)) {
      // A server that takes the connection and never answers (stopped).
      drop_context();
    }
    if (context || now < next_attempt) return;
    attempt_started = now;
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "varden-asr-transcribe");
    if (!context) return;
    pa_context_set_state_callback(context, &Impl::on_context, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) context_dead = true;
    // At once, then after 0.25 s, 0.5 s, 1 s, and every 2 s from then on.
    next_attempt = now + backoff;
    backoff = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(2000), std::max<std::chrono::milliseconds>(std::chrono::milliseconds(250), backoff * 2));
  }

  static void on_stream_state(pa_stream* stream, void* data) {
    auto* s = static_cast<Stream*>(data);
    Impl* self = s->owner;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) s->ready = true;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      s->failed = true;
      // A lost connection is the context's to handle.
      if (self->recording && !s->ended && self->connected && stream == s->stream &&
          pa_context_get_state(self->context) == PA_CONTEXT_READY)
        self->device_lost(*s, self->server_error());
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  // Reads what the stream has and places it. Main loop thread.
  void drain(Stream& s, bool check_stop = true) {
    pa_stream* stream = s.stream;
    uint64_t hole = 0, hole_at = 0;
    s.arrived.clear();
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      size_t n = 0;
      if (pa_stream_peek(stream, &bytes, &n) < 0 || n == 0) break;
      if (bytes) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        size_t i = 0;
        if (s.odd) {
          s.arrived.push_back(static_cast<int16_t>(s.odd_byte | (p[0] << 8)));
          s.odd = false;
          i = 1;
        }
        for (; i + 1 < n; i += 2) s.arrived.push_back(static_cast<int16_t>(p[i] | (p[i + 1] << 8)));
        if (i < n) {
          s.odd = true;
          s.odd_byte = p[i];
        }
      } else {
        // A hole: audio the server does not have, silence in its place.
        if (hole == 0) hole_at = s.timeline.end() + s.arrived.size();
        s.arrived.insert(s.arrived.end(), n / 2, int16_t{0});
        hole += n / 2;
      }
      pa_stream_drop(stream);
    }
    if (!recording || s.ended || s.arrived.empty()) return;
    const auto now = Clock::now();
    // A new stream's audio waits for its latency, so that all of it is
    // placed by the same clock.
    if (!measure_latency(s, now)) {
      s.held.insert(s.held.end(), s.arrived.begin(), s.arrived.end());
      return;
    }
    if (!s.held.empty()) {
      s.arrived.insert(s.arrived.begin(), s.held.begin(), s.held.end());
      s.held.clear();
    }
    report(s, s.timeline.arrived(s.arrived.data(), s.arrived.size(), recorded_at(s, clock_at(now))),
           "the device stalled");
    if (hole > 0)
      notice(&s, seconds_text(hole) + " of audio lost at " + EventWriter::clock(hole_at) +
                     " (the sound server dropped it); filled with silence so that later timestamps stay right");
    push_blocks(s);
    if (check_stop) drained_check(s, now);
  }

  static void on_read(pa_stream* stream, size_t, void* data) {
    auto* s = static_cast<Stream*>(data);
    if (stream == s->stream) s->owner->drain(*s);
  }

  void arm_tick() {
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, kTickUsec);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    if (tick)
      api->time_restart(tick, &tv);
    else
      tick = api->time_new(api, &tv, &Impl::on_tick, this);
  }

  static void on_tick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* self = static_cast<Impl*>(data);
    self->arm_tick();
    if (self->recording) self->check(Clock::now());
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  void check(Clock::time_point now) {
    // A tick long overdue means this process was not running (stopped, or
    // starved of the processor): the audio the server kept meanwhile is on
    // its way, so nothing is taken for silence until it had its chance.
    const bool held_up = now - last_tick > std::chrono::milliseconds(250);
    last_tick = now;
    const auto wait = std::chrono::duration<double>(recovery.wait_seconds);
    if (!connected) {
      if (now - lost_at > wait && !stopping) {
        const std::string why = "the sound server went away (" + lost_reason + ")";
        // Said once, for the whole capture: no source goes on.
        for (auto& s : streams) end(*s, why, true);
        return;
      }
      if (!stopping) reconnect(now);
    }
    for (auto& p : streams) {
      Stream& s = *p;
      if (s.ended) continue;
      if (s.missing && connected && now - s.missing_since > wait) {
        end(s, s.requested.empty() ? "there was no " + std::string(s.source == "system" ? "output" : "input") +
                                         " to record from for " + seconds_text(static_cast<uint64_t>(recovery.wait_seconds * kRate))
                                   : "the device " + s.requested + " went away and did not come back within " +
                                         seconds_text(static_cast<uint64_t>(recovery.wait_seconds * kRate)));
        continue;
      }
      if (!held_up) report(s, s.timeline.tick(recorded_at(s, clock_at(now))), "the device stalled");
      push_blocks(s);
      drained_check(s, now);
    }
  }
};

PulseCapture::PulseCapture(TimelineSettings timeline, int timeout_seconds, RecoverySettings recovery)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.settings = timeline;
  m.recovery = recovery;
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
  // On the main loop itself, not the connection, which may be made anew.
  m.arm_tick();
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
  if (!m.connected || !m.context) throw CaptureError("cannot connect to the sound server: not connected");

  const Impl::ServerView view = m.query("looking up the devices");
  std::vector<std::string> devices;
  std::vector<Impl::SourceEntry> entries;
  for (const CaptureRequest& r : requests) {
    const Impl::SourceEntry* entry = view.target(r.source, r.device);
    if (!entry && r.device.empty())
      throw CaptureError(r.source == "system"
                             ? "the sound server has no default output whose sound could be captured; "
                               "name a device with --system-device (see --list-devices)"
                             : "the sound server has no default input; name a device with "
                               "--microphone-device (see --list-devices)");
    if (!entry)
      throw CaptureError("there is no sound device named '" + r.device + "' to capture the " +
                         r.source + " from (see --list-devices)");
    devices.push_back(entry->name);
    entries.push_back(*entry);
  }

  // The timeline starts now; each source's first audio is placed by the
  // clock when it arrives, so streams that take different times to open
  // still share it. (Streams made corked to start them together would be
  // no better: a null sink's monitor may then deliver nothing for seconds.)
  m.t0 = m.last_tick = Clock::now();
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
      s->requested = requests[i].device;
      s->timeline = CaptureTimeline(m.settings);
      Impl::Stream& ref = *s;
      m.streams.push_back(std::move(s));
      std::string error;
      if (!m.open_stream(ref, entries[i], error))
        throw CaptureError("cannot record from " + devices[i] + ": " + error);
    }
    for (auto& s : m.streams) {
      m.wait([&] { return s->ready || s->failed; }, "opening the devices");
      if (s->failed) throw CaptureError("cannot record from " + s->device + ": " + m.server_error());
    }
    // From now on the server says when its defaults or devices change.
    pa_context_set_subscribe_callback(m.context, &Impl::on_subscribe, &m);
    m.wait_for(pa_context_subscribe(m.context,
                                    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                        PA_SUBSCRIPTION_MASK_SOURCE),
                                    nullptr, nullptr),
               "asking to hear of device changes");
  } catch (...) {
    m.recording = false;
    pa_context_set_subscribe_callback(m.context, nullptr, nullptr);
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
