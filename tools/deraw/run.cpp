#include "run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "pemodeRaw.h"
#include "sensor_options.h"
#include "sensor_realism.h"
#include "usable_cpus.h"
#include "writers.h"

namespace deraw {

namespace {

// What the signal thread does once no temporary file is left: set while a run is on.
std::mutex g_stopMu;
std::function<void(int, size_t)> g_onStop;

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

std::string statusText(int32_t status) {
  switch (status) {
    case DERAW_ERR_REFUSED: return "the library refused the frame (status 3, DERAW_ERR_REFUSED)";
    case DERAW_ERR_NO_MEMORY:
      return "the library had no memory for its tone tables (status 5, DERAW_ERR_NO_MEMORY)";
    default: return "the library returned unknown status " + std::to_string(status);
  }
}

// Rows first .. first + rows.height - 1 of a frame of `height` rows into mosaic, whose memory is
// kept when it has the frame's size (the library writes every sample); the first rows size it.
void convertRows(const Frame16& rows, int32_t first, int32_t height, const Params& params,
                 Mosaic& mosaic) {
  if (first == 0) {
    // A media decoder's frames have sizes of their own: the library's limit is checked for each.
    if (const std::string why = frameSizeProblem(rows.width, height); !why.empty())
      throw std::runtime_error(why);
    mosaic.width = rows.width;
    mosaic.height = height;
    mosaic.samples.resize(static_cast<size_t>(rows.width) * height);
  }

  DeRawYuvFrame yuv{};
  yuv.yPlane = rows.yPlane.data();
  yuv.uvPlane = rows.uvPlane.data();
  yuv.yStride = rows.yStrideBytes;
  yuv.uvStride = rows.uvStrideBytes;
  DeRawBayerFrame bayer{};
  bayer.width = rows.width;
  bayer.height = rows.height;
  bayer.rowStride = rows.width * 2;
  bayer.pixels = mosaic.samples.data() + static_cast<size_t>(first) * rows.width;
  bayer.bitDepth = params.bitDepth;
  bayer.bayerPattern = params.bayerPattern;
  DeRawColorMatrix matrix{};
  std::copy(params.colorMatrix.begin(), params.colorMatrix.end(), matrix.m);

  const int32_t status =
      DeRawProcess(&yuv, &bayer, rows.inputBits, params.curve.data(),
                   static_cast<int32_t>(params.curve.size()), &matrix, params.gainDivisor,
                   params.gainFactor, params.redGain, params.greenGain, params.blueGain);
  if (status != DERAW_OK) throw std::runtime_error(statusText(status));
}

void convertFrame(const Frame16& frame, const Params& params, Mosaic& mosaic) {
  convertRows(frame, 0, frame.height, params, mosaic);
}

// Rows of a decoded frame converted and de-rawed at a time: the library takes the rows in pairs,
// each pair on its own, so strips give the whole frame's samples. A frame's planes are then 64 rows
// (368 KiB at 1920 columns), not the frame (6 MiB at 1080p); fewer rows cost more in the library's
// set-up per call than they save (16: 0.3 ms a 1080p frame more).
constexpr int32_t kStripRows = 64;

// "converted 3 of 5 frames (1 failed, 1 skipped)"; "of N" only when the count was known.
std::string counts(const RunResult& r, const RunPlan& plan) {
  const size_t seen = r.converted + r.failed + r.skipped;
  std::string text = "converted " + std::to_string(r.converted);
  if (plan.totalFrames) text += " of " + std::to_string(std::max(seen, *plan.totalFrames));
  text += r.converted == 1 && !plan.totalFrames ? " frame (" : " frames (";
  text += std::to_string(r.failed) + " failed";
  if (r.skipped) text += ", " + std::to_string(r.skipped) + " skipped";
  if (r.stopped && plan.totalFrames && *plan.totalFrames > seen)
    text += ", " + std::to_string(*plan.totalFrames - seen) + " not tried";
  return text + ")";
}

// One --json record: what became of a frame, or of an input that could not be read (frame -1).
struct FrameRecord {
  size_t input = 0;
  int64_t frame = -1;
  const char* status = "failed";  // "ok", "skipped" or "failed"
  const std::vector<OutputTarget>* outputs = nullptr;
  std::string error;
  const Mosaic* converted = nullptr;
  const MediaOrigin* media = nullptr;
  const Params* params = nullptr;  // the frame's own (--random-params); null: the run's
  const FrameSensor* sensor = nullptr;
};

nlohmann::ordered_json mediaSourceJson(const MediaInfo& m) {
  nlohmann::ordered_json src;
  src["container"] = m.container;
  src["codec"] = m.codec;
  src["pixelFormat"] = m.pixelFormat;
  src["range"] = m.taggedRange;
  src["matrix"] = m.taggedMatrix;
  src["transfer"] = m.taggedTransfer;
  src["primaries"] = m.taggedPrimaries;
  src["rotation"] = m.rotation;
  src["conversion"] = m.conversion();
  return src;
}

nlohmann::ordered_json recordJson(const Options& o, const RunPlan& plan, const FrameRecord& r) {
  const Params& params = r.params ? *r.params : o.params;
  nlohmann::ordered_json j;  // in this order, for people reading the records
  j["input"] = plan.inputs[r.input].path;
  j["frame"] = r.frame >= 0 ? nlohmann::ordered_json(r.frame) : nlohmann::ordered_json(nullptr);
  if (r.media)  // seconds, to the microsecond
    j["time"] = r.media->time >= 0 ? nlohmann::ordered_json(std::round(r.media->time * 1e6) / 1e6)
                                   : nlohmann::ordered_json(nullptr);
  j["status"] = r.status;
  // Written only under --keep-damaged: the reader of the records must see it is not a good frame.
  if (r.media && !r.media->damage.empty()) j["damaged"] = r.media->damage;
  if (r.outputs) {
    nlohmann::ordered_json names;
    names[o.outputFormat == OutputFormat::Dng ? "dng" : "raw16"] = (*r.outputs)[0].name;
    if (r.outputs->size() > 1) names["preview"] = (*r.outputs)[1].name;
    j["outputs"] = names;
  }
  if (!r.error.empty()) j["error"] = r.error;
  if (r.media) {
    const MediaInfo& m = *r.media->info;
    j["curve"] = params.curveGiven ? "given" : m.curveName;
    j["primaries"] = m.primaries;
    j["width"] = r.converted ? r.converted->width : m.width;
    j["height"] = r.converted ? r.converted->height : m.height;
    j["format"] = "media";
    j["inputBits"] = m.outputBits;
    j["source"] = mediaSourceJson(m);
  } else {
    j["width"] = r.converted ? r.converted->width : o.geometry.width;
    j["height"] = r.converted ? r.converted->height : o.geometry.height;
    j["format"] = inputFormatName(o.geometry.format);
    j["inputBits"] = o.geometry.inputBits();
  }
  j["parameters"] = paramsToJson(params);
  j["effectiveGains"] = effectiveGainsJson(params);
  if (r.sensor) j["sensor"] = sensorRecord(o.sensor, *r.sensor);
  return j;
}

std::string reasonOf(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e))
    return "not enough memory for the frame (use fewer threads with -j, or check -W, -H and the "
           "strides)";
  return e.what();
}

// A frame refused because an output exists (no -y, no -n): told once, then counted.
struct OutputExists : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A frame read, waiting for a worker.
struct Task {
  size_t input;
  PendingFrame frame;
  uint64_t sequence;  // among the frames read: with --frame-index, the frame's sensor number
};

// The inputs read in order, one frame at a time under one lock, so that memory holds only the
// frames in flight. An input that cannot be read (or goes on past the one frame its outputs
// name) is handed to the taker's failInput.
class FrameQueue {
 public:
  using FailInput = std::function<void(size_t input, const std::string& why)>;
  FrameQueue(const Options& o, const RunPlan& plan, Console& console)
      : o_(o), plan_(plan), console_(console) {}

  // The next frame; nullopt after the last one, or once stopped.
  std::optional<Task> take(const FailInput& failInput) {
    std::lock_guard<std::mutex> lock(mu_);
    while (!stop_) {
      if (!source_) {
        if (nextInput_ >= plan_.inputs.size()) return std::nullopt;
        open(nextInput_++, failInput);
        continue;
      }
      try {
        std::optional<PendingFrame> frame = source_->read();
        if (!frame) {
          source_.reset();
          continue;
        }
        // A stream whose outputs name one file must hold one frame: read on before writing.
        if (firstFrame_ && plan_.inputs[current_].singleFrame && !source_->framesKnown() &&
            source_->read()) {
          source_.reset();
          failInput(current_,
                    "holds more than one frame, but the output names one file: put a frame number "
                    "in the name (such as frame_%05d.dng), or pick one frame with --frames");
          continue;
        }
        if (firstFrame_ && frame->media && !curveGiven()) {
          const MediaInfo& info = *frame->media->info;
          if (info.sourceCurve.empty()) {
            source_.reset();
            failInput(current_, info.curveRefusal + " (--curve, or a parameter file's \"curve\")");
            continue;
          }
          if (!o_.quiet)
            console_.note(plan_.inputs[current_].display + ": tone curve undoing its transfer, " +
                          info.curveName + " (--curve gives another)");
        }
        firstFrame_ = false;
        return Task{current_, std::move(*frame), sequence_++};
      } catch (const std::exception& e) {
        source_.reset();
        failInput(current_, reasonOf(e));
      }
    }
    return std::nullopt;
  }

  // Every frame's curve is the run's: the parameters' or each frame's camera of --random-params.
  bool curveGiven() const { return o_.params.curveGiven || o_.sensor.randomParamsSeed.has_value(); }

  // No new frame is taken: nothing reads the records any more.
  void stop() { stop_ = true; }

 private:
  // The input's source, or its failure (and no source).
  void open(size_t input, const FailInput& failInput) {
    current_ = input;
    const InputPlan& in = plan_.inputs[input];
    if (!in.probe.error.empty()) return failInput(input, in.probe.error);
    try {
      source_ = in.open();
    } catch (const std::exception& e) {
      return failInput(input, e.what());
    }
    if (!o_.quiet)
      for (const std::string& n : source_->notes()) console_.note(in.display + ": " + n);
    firstFrame_ = true;
  }

  const Options& o_;
  const RunPlan& plan_;
  Console& console_;
  std::mutex mu_;
  size_t nextInput_ = 0;
  size_t current_ = 0;
  std::unique_ptr<FrameSource> source_;
  bool firstFrame_ = false;
  uint64_t sequence_ = 0;  // frames read so far
  std::atomic<bool> stop_{false};
};

// A frame converted: its own parameters and sensor (--random-params draws a camera for each
// frame) and the library's mosaic (the worker's).
struct ConvertedFrame {
  Params params;
  std::optional<FrameSensor> sensor;
  Mosaic& mosaic;
};

// The end of a worker's frames, in the order the worker handed them over: fsync, rename, count
// and record run on a thread of their own, so that one frame's wait for the disk overlaps the
// worker's next frame, and -j 1 records its frames (failures too) in their order. At most one
// job waits while another runs, which bounds the temporary files a worker has in flight.
class Committer {
 public:
  Committer() = default;
  ~Committer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  void post(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!thread_.joinable() && !inline_) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        inline_ = true;  // no thread to spare: the worker commits its own frames, as it waits
      }
    }
    if (inline_) {
      lock.unlock();
      job();
      return;
    }
    room_.wait(lock, [this] { return jobs_.empty(); });
    jobs_.push_back(std::move(job));
    lock.unlock();
    ready_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  bool inline_ = false;
  std::thread thread_;
};

// A frame's planes and mosaic, allocated (and faulted in) once and kept from frame to frame.
struct FrameBuffers {
  Frame16 frame;
  std::vector<uint8_t> scratch;  // bytes of a layout that is converted, not read in place
  Mosaic mosaic;
};

// The run's frame buffers, lent to a worker for one frame's conversion and writing: as many as
// frames are converted at once, not one per worker (a video's workers wait for its one decoder
// most of the time, and each would otherwise hold a frame's buffers while it waits). The last one
// given back is lent first: its pages are in memory, and some in cache.
class BufferShelf {
 public:
  class Lease {
   public:
    explicit Lease(BufferShelf& shelf) : shelf_(shelf), buffers_(shelf.take()) {}
    ~Lease() { shelf_.give(std::move(buffers_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    FrameBuffers& operator*() const { return *buffers_; }

   private:
    BufferShelf& shelf_;
    std::unique_ptr<FrameBuffers> buffers_;
  };

 private:
  std::unique_ptr<FrameBuffers> take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<FrameBuffers> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<FrameBuffers>();
  }
  void give(std::unique_ptr<FrameBuffers> b) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(b));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<FrameBuffers>> free_;
};

// What a worker keeps from frame to frame.
struct Workspace {
  Committer committer;  // its jobs are done before the worker ends
};

// A frame written, on its way to its committer: what its record needs, owned.
struct WrittenFrame {
  size_t input;
  int64_t index;
  std::shared_ptr<const MediaOrigin> media;
  std::vector<OutputTarget> targets;
  std::vector<std::unique_ptr<OutputFile>> files;
  Params params;
  std::optional<FrameSensor> sensor;
  Mosaic size;  // the mosaic's width and height, no samples
};

class Runner {
 public:
  Runner(const Options& o, RunPlan& plan, Console& console)
      : o_(o),
        plan_(plan),
        console_(console),
        tool_(console.descriptors()),
        description_(dngDescription(o.params, DngOrigin{o.geometry, {}, std::nullopt, {}, {}})),
        inputTimes_(inputTimes(plan)),
        queue_(o, plan, console) {
    // libtiff's and libpng's warnings are the tool's own (with the progress bar moved aside).
    setWriterWarnings([&console](const std::string& text) { console.warning(text); });
  }

  ~Runner() { setWriterWarnings(nullptr); }

  RunResult run() {
    const auto start = std::chrono::steady_clock::now();
    const unsigned threads = threadCount();
    result_.threads = threads;
    const bool many = !plan_.totalFrames || *plan_.totalFrames > 1;
    console_.startProgress(plan_.totalFrames, !o_.quiet && many && console_.stderrIsTerminal());
    {
      std::lock_guard<std::mutex> lock(g_stopMu);
      g_onStop = [this, start](int sig, size_t removed) { interrupted(sig, removed, start); };
    }
    runWorkers(threads);
    {
      std::lock_guard<std::mutex> lock(g_stopMu);
      g_onStop = nullptr;
    }
    console_.endProgress();
    result_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result_.converted = converted_;
    result_.failed = failed_;
    result_.skipped = skipped_;
    result_.recordsLost = stdoutFailed_.load();
    result_.existing = existing_;
    result_.stopped = recurringStop_;
    return result_;
  }

 private:
  // A DNG made from a file carries the file's time, as a camera's carries the shot's.
  static std::vector<std::time_t> inputTimes(const RunPlan& plan) {
    std::vector<std::time_t> times;
    for (const InputPlan& in : plan.inputs) times.push_back(dngInputTime(in.path));
    return times;
  }

  unsigned threadCount() const {
    const unsigned threads = plan_.framesInOrder ? 1 : o_.jobs ? o_.jobs : usableCpus();
    if (!plan_.totalFrames) return threads;
    return static_cast<unsigned>(
        std::min<size_t>(threads, std::max<size_t>(1, *plan_.totalFrames)));
  }

  // This thread and threads - 1 more, each taking frames until none is left.
  void runWorkers(unsigned threads) {
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
      try {
        pool.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        // The system's limit on threads: the run goes on with those it has.
        console_.warning("-j " + std::to_string(threads) + ": only " + std::to_string(t) +
                         " threads could be started (" + e.code().message() + ")");
        result_.threads = t;
        break;
      }
    }
    work();
    for (auto& t : pool) t.join();
  }

  void work() {
    Workspace ws;
    const FrameQueue::FailInput failed = [this, &ws](size_t input, const std::string& why) {
      later(ws, [this, input, why] { failInput(input, why); });
    };
    while (auto task = queue_.take(failed)) process(*task, ws);
  }

  // Runs job on the worker's committer, after the frames the worker handed over before; not once
  // the run has stopped for an error every frame would meet, or for its records: a frame still in
  // flight then is abandoned (its temporary files removed), as it would not have been tried had
  // the frames before it been committed at once.
  void later(Workspace& ws, std::function<void()> job) {
    ws.committer.post([this, job = std::move(job)] {
      if (!recurringStop_ && !stdoutFailed_) job();
    });
  }

  void process(Task& task, Workspace& ws) {
    const size_t input = task.input;
    const int64_t index = task.frame.index;
    const std::shared_ptr<const MediaOrigin> media = task.frame.media;
    try {
      std::vector<OutputTarget> targets = plan_.outputsOf(input, index, tool_);
      if (!checkExisting(input, index, targets, media, ws)) return;
      // The temporary files first: a name that cannot be written fails before the work is done.
      std::vector<std::unique_ptr<OutputFile>> files;
      for (const OutputTarget& t : targets)
        files.push_back(std::make_unique<OutputFile>(t, o_.existing == ExistingOutputs::Overwrite));
      std::shared_ptr<WrittenFrame> done;
      {
        BufferShelf::Lease buffers(shelf_);
        ConvertedFrame c = convert(task, *buffers);
        writeOutputs(files, c, input, index, media.get());
        // A stream gets the whole frame here, before the worker's next frame writes to it.
        for (auto& f : files) f->flush();
        done = std::make_shared<WrittenFrame>(WrittenFrame{
            input, index, media, std::move(targets), std::move(files), std::move(c.params),
            std::move(c.sensor), Mosaic{c.mosaic.width, c.mosaic.height, {}}});
      }
      later(ws, [this, done] { commit(*done); });
    } catch (const Interrupted&) {
    } catch (const std::exception& e) {
      // Frames already taken by other workers are not stopped, only new ones: as before.
      if (const auto* out = dynamic_cast<const OutputError*>(&e);
          out && recursForEveryOutput(out->err))
        queue_.stop();
      later(ws, [this, error = std::current_exception(), input, index, media] {
        settle(error, input, index, media.get());
      });
    }
  }

  // The frame's outputs synced, put in place, counted and recorded; on the committer.
  void commit(WrittenFrame& w) {
    try {
      std::vector<OutputFile*> all;
      for (auto& f : w.files) {
        f->finish();
        all.push_back(f.get());
      }
      FrameRecord r;
      r.input = w.input;
      r.frame = w.index;
      r.status = "ok";
      r.outputs = &w.targets;
      r.converted = &w.size;
      r.media = w.media.get();
      r.params = &w.params;
      r.sensor = w.sensor ? &*w.sensor : nullptr;
      commitFrame(all, [&] {
        ++converted_;
        result_.lastWritten =
            w.targets[0].name + (w.targets.size() > 1 ? " and " + w.targets[1].name : "");
        record(r);
      });
      if (w.media && !w.media->damage.empty())
        console_.warning(frameName(w.input, w.index) +
                         ": damaged, written as --keep-damaged asks: " + w.media->damage);
    } catch (const std::exception&) {
      return settle(std::current_exception(), w.input, w.index, w.media.get());
    }
    console_.stepProgress();
  }

  // What becomes of a frame that threw; on the committer.
  void settle(const std::exception_ptr& error, size_t input, int64_t index,
              const MediaOrigin* media) {
    try {
      std::rethrow_exception(error);
    } catch (const Interrupted&) {
      return;
    } catch (const OutputExists& e) {
      // The first is told; the rest are counted, and the count told once at the end.
      failFrame(input, index, e.what(), media, existing_++ == 0 ? Say::Yes : Say::No);
    } catch (const OutputError& e) {
      if (recursForEveryOutput(e.err)) {
        stopForRecurringError(input, index, e.what(), media);
        return;
      }
      failFrame(input, index, e.what(), media);
    } catch (const std::exception& e) {
      failFrame(input, index, reasonOf(e), media);
    }
    console_.stepProgress();
  }

  // A full disk, a quota, a read-only file system or a vanished folder would fail every frame
  // after this one: the run stops at the first, with one message; frames already in flight that
  // meet it too are counted, not told again.
  void stopForRecurringError(size_t input, int64_t index, const std::string& why,
                             const MediaOrigin* media) {
    const bool first = !recurringStop_.exchange(true);
    queue_.stop();
    failFrame(input, index,
              first ? why + "; stopped here, as every further frame would fail the same way" : why,
              media, first ? Say::Yes : Say::No);
    console_.stepProgress();
  }

  // The frame's number in what it draws from the seed: --frame-index plus its place among the
  // frames read; a frame picked from one input (--frames, --start) keeps its index in it, as in
  // the run of all its frames.
  uint64_t sensorNumber(const Task& task) const {
    const bool picked = o_.frames.first > 0 || o_.media.timeWindow();
    if (picked && !o_.frameIndexGiven && plan_.inputs.size() == 1 && task.frame.index >= 0)
      return static_cast<uint64_t>(task.frame.index);
    return o_.sensor.firstIndex + task.sequence;
  }

  // The bytes as read go once they are converted.
  static void dropSource(PendingFrame& frame) {
    frame.toFrame16 = nullptr;
    frame.toFrame16Rows = nullptr;
    frame.toPlanes = nullptr;
  }

  ConvertedFrame convert(Task& task, FrameBuffers& ws) const {
    ConvertedFrame c{o_.params, std::nullopt, ws.mosaic};
    if (o_.sensor.active()) c.sensor = frameSensor(o_.sensor, c.params, sensorNumber(task));
    // A video or picture is de-rawed with its own transfer undone unless the run gives a curve.
    if (const MediaOrigin* media = task.frame.media.get(); media && !c.params.curveGiven)
      c.params.curve = media->info->sourceCurve;
    if (task.frame.toFrame16Rows) {
      task.frame.toFrame16Rows(ws.frame, kStripRows,
                               [&](const Frame16& rows, int32_t first, int32_t height) {
                                 convertRows(rows, first, height, c.params, c.mosaic);
                               });
      dropSource(task.frame);
      return c;
    }
    task.frame.decodeInto(ws.frame, ws.scratch);
    dropSource(task.frame);
    convertFrame(ws.frame, c.params, c.mosaic);
    return c;
  }

  // The preview shows the scene: the library's mosaic, before the sensor stage's pedestal and
  // noise go into it and into the DNG or raw16.
  void writeOutputs(const std::vector<std::unique_ptr<OutputFile>>& files, ConvertedFrame& c,
                    size_t input, int64_t index, const MediaOrigin* media) const {
    if (files.size() > 1) writePreviewPng(*files[1], c.mosaic, c.params);
    if (c.sensor)
      sensor::SensorStage(c.sensor->model)
          .apply(c.mosaic.samples.data(), c.mosaic.width, c.mosaic.height, c.mosaic.width,
                 c.sensor->frame);
    if (o_.outputFormat == OutputFormat::Dng)
      writeDng(*files[0], c.mosaic, c.params, dngMetadata(c, input, index, media));
    else
      writeRaw16(*files[0], c.mosaic);
  }

  // A decoded frame says where it came from: file, frame, time and how it was converted; a
  // recording's frame carries the time it was recorded, when the file says when it began. The
  // frame's own parameters (--random-params) and its sensor go into the description.
  DngMetadata dngMetadata(const ConvertedFrame& c, size_t input, int64_t index,
                          const MediaOrigin* media) const {
    DngMetadata meta;
    if (media || c.sensor) {
      DngOrigin origin;
      if (media) {
        origin.source = mediaOriginText(*media, index);
        if (!c.params.curveGiven) origin.curve = media->info->curveName;
        origin.primaries = media->info->primaries;
        meta.primaries = media->info->primaries;
      } else
        origin.input = o_.geometry;
      if (c.sensor) origin.sensor = sensorRecord(o_.sensor, *c.sensor);
      meta.description = dngDescription(c.params, origin);
    } else {
      meta.description = description_;
    }
    meta.time = media ? mediaFrameTime(*media, inputTimes_[input]) : inputTimes_[input];
    if (c.sensor) meta.sensor = sensor::dngSensorTags(c.sensor->model);
    return meta;
  }

  // False when the frame goes no further: skipped (-n), or failed for an output that exists.
  bool checkExisting(size_t input, int64_t index, const std::vector<OutputTarget>& targets,
                     const std::shared_ptr<const MediaOrigin>& media, Workspace& ws) {
    const auto exists = [](const OutputTarget& t) { return t.kind == TargetKind::ExistingFile; };
    const auto found = std::find_if(targets.begin(), targets.end(), exists);
    if (found == targets.end() || o_.existing == ExistingOutputs::Overwrite) return true;
    if (o_.existing == ExistingOutputs::Skip) {
      const auto missing = std::find_if_not(targets.begin(), targets.end(), exists);
      if (missing == targets.end()) {
        later(ws, [this, input, index, targets, media] {
          underOutputLock([&] {
            ++skipped_;
            FrameRecord r;
            r.input = input;
            r.frame = index;
            r.status = "skipped";
            r.outputs = &targets;
            r.media = media.get();
            record(r);
          });
          console_.stepProgress();
        });
        return false;
      }
      throw std::runtime_error(found->name + " exists but " + missing->name +
                               " does not, so the frame is not done: add -y to overwrite " +
                               found->name);
    }
    throw OutputExists(
        found->name + " exists (add -y to overwrite it, or -n to skip frames whose outputs exist)");
  }

  // The input, and the frame when its input has several (or may have: a stream).
  std::string frameName(size_t input, int64_t index) const {
    const InputPlan& in = plan_.inputs[input];
    const bool numbered = in.output.hasNumber() || !in.probe.frames || *in.probe.frames > 1;
    return in.display + (numbered ? ": frame " + std::to_string(index) : std::string());
  }

  enum class Say { Yes, No };
  void failFrame(size_t input, int64_t index, const std::string& why, const MediaOrigin* media,
                 Say say = Say::Yes) {
    underOutputLock([&] {
      ++failed_;
      if (say == Say::Yes) console_.error(frameName(input, index) + ": " + why);
      FrameRecord r;
      r.input = input;
      r.frame = index;
      r.error = why;
      r.media = media;
      record(r);
    });
  }

  void failInput(size_t input, const std::string& why) {
    underOutputLock([&] {
      ++failed_;
      console_.error(plan_.inputs[input].display + ": " + why);
      FrameRecord r;
      r.input = input;
      r.error = why;
      record(r);
    });
    console_.stepProgress();
  }

  // One line of --json; called under the output lock, so a record is there for every frame
  // counted and for no other.
  void record(const FrameRecord& r) {
    if (!o_.json || stdoutFailed_) return;
    // Invalid UTF-8 in a file name is replaced, not a reason to lose the record.
    const std::string line =
        recordJson(o_, plan_, r)
            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (!console_.printOut(line + "\n")) {
      const int err = errno;
      stdoutFailed_ = true;
      queue_.stop();
      console_.error("cannot write the records to standard output: " + osReason(err));
    }
  }

  // On the signal thread, after every temporary file in flight has been removed; nothing is
  // counted any more.
  void interrupted(int sig, size_t removed, std::chrono::steady_clock::time_point start) {
    console_.endProgress();
    if (o_.quiet) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, " after %.2f s", seconds);
    RunResult now;
    now.converted = converted_;
    now.failed = failed_;
    now.skipped = skipped_;
    std::string line =
        std::string("interrupted by ") + signalName(sig) + text + ": " + counts(now, plan_);
    if (removed)
      line += "; " + std::to_string(removed) + " temporary file" + (removed == 1 ? "" : "s") +
              " removed";
    console_.note(line);
  }

  const Options& o_;
  RunPlan& plan_;
  Console& console_;
  const ToolDescriptors tool_;
  const std::string description_;
  const std::vector<std::time_t> inputTimes_;
  FrameQueue queue_;
  BufferShelf shelf_;

  RunResult result_;
  // Counted under the commit lock; read by the signal thread too.
  std::atomic<size_t> converted_{0}, failed_{0}, skipped_{0};
  std::atomic<size_t> existing_{0};         // frames refused for an output that exists
  std::atomic<bool> recurringStop_{false};  // stopped at an error every frame would meet
  std::atomic<bool> stdoutFailed_{false};   // set under the commit lock
};

}  // namespace

void watchStopSignals() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    cancelMediaReads();  // a decoder waiting on its input gives up at once
    // Held from the stop on: the workers then finish at once, and the run must not end (and drop
    // its summary) before the summary is printed.
    std::lock_guard<std::mutex> lock(g_stopMu);
    const size_t removed = stopAndRemoveTemporaries();
    // The summary waits for standard error; a stuck reader of it must not keep the process.
    try {
      std::thread([sig] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        _exit(128 + sig);
      }).detach();
    } catch (const std::system_error&) {  // no thread to spare: the summary is written unguarded
    }
    if (g_onStop) g_onStop(sig, removed);
    _exit(128 + sig);
  }).detach();
}

RunResult runPlan(const Options& o, RunPlan& plan, Console& console) {
  return Runner(o, plan, console).run();
}

int finishRun(const Options& o, const RunPlan& plan, const RunResult& r, Console& console) {
  if (r.existing > 1)
    console.error(std::to_string(r.existing) +
                  " outputs exist; -y replaces them, -n skips them (the frames whose outputs all "
                  "exist)");
  if (!o.quiet) {
    const size_t seen = r.converted + r.failed + r.skipped;
    if (seen == 1 && r.converted == 1) {
      console.note("wrote " + r.lastWritten);
    } else {
      char text[96];
      std::snprintf(text, sizeof text, " in %.2f s on %u thread%s", r.seconds, r.threads,
                    r.threads == 1 ? "" : "s");
      console.note(counts(r, plan) + text);
    }
  }
  return r.failed || r.recordsLost ? kExitFrameFailed : kExitOk;
}

}  // namespace deraw
