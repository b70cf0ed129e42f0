#include "pocketsphinx_recognizer.hpp"

#include <pocketsphinx.h>
#include <ps_search.h>
#include <sndfile.h>
#include <soxr.h>
#include <sphinxbase/err.h>
#include <sphinxbase/ngram_model.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/env.hpp"
#include "output.hpp"
#include "run_loop.hpp"

namespace transcribe {

const std::vector<DictationWord> DICTATION_WORDS = {
    {"quantize", "K W AA N T AY Z"},
    {"quantized", "K W AA N T AY Z D"},
    {"quantizing", "K W AA N T AY Z IH NG"},
    {"quantise", "K W AA N T AY Z"},
    {"quantization", "K W AA N T AH Z EY SH AH N"},
    {"arpeggio", "AA R P EH JH IY OW"},
    {"arpeggios", "AA R P EH JH IY OW Z"},
    {"arpeggiate", "AA R P EH JH IY EY T"},
    {"arpeggiated", "AA R P EH JH IY EY T IH D"},
    {"arpeggiator", "AA R P EH JH IY EY T ER"},
    {"synth", "S IH N TH"},
    {"synths", "S IH N TH S"},
    {"sidechain", "S AY D CH EY N"},
    {"sidechained", "S AY D CH EY N D"},
    {"bassline", "B EY S L AY N"},
    {"basslines", "B EY S L AY N Z"},
    {"hi-hat", "HH AY HH AE T"},
    {"hi-hats", "HH AY HH AE T S"},
    {"semitone", "S EH M IY T OW N"},
    {"semitone(2)", "S EH M AY T OW N"},
    {"semitones", "S EH M IY T OW N Z"},
    {"semitones(2)", "S EH M AY T OW N Z"},
    {"bpm", "B IY P IY EH M"},
    {"glissando", "G L IH S AE N D OW"},
    {"polyrhythm", "P AA L IY R IH DH AH M"},
    {"polyrhythms", "P AA L IY R IH DH AH M Z"},
    {"detune", "D IY T UW N"},
    {"detuned", "D IY T UW N D"},
    {"lowpass", "L OW P AE S"},
    {"highpass", "HH AY P AE S"},
    {"voicings", "V OY S IH NG Z"},
};

namespace {

// ---- pocketsphinx's log ------------------------------------------------

std::mutex log_mutex;
std::string last_error;
// True while the model loads: a fatal error then means no recogniser.
std::atomic<bool> loading_model{false};

// Drops pocketsphinx's chatter (standard error belongs to no one here) and
// keeps its errors for the failure details.
void log_callback(void*, err_lvl_t level, const char* format, ...) {
  if (level != ERR_ERROR && level != ERR_FATAL) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string message = core::trim(text);
  if (level == ERR_FATAL) {
    // pocketsphinx exits right after a fatal error; end with a terminating line instead.
    if (loading_model.load()) emit({{"error", "recognizer_unavailable"}});
    emit({{"error", "recognition_failed"}, {"detail", message}});
  }
  std::lock_guard lock(log_mutex);
  last_error = std::move(message);
}

void install_log_callback() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_logfp(nullptr);  // the configuration dump is written to this stream, not the callback
    err_set_callback(log_callback, nullptr);
  });
}

bool is_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// ---- one decoder and one utterance --------------------------------------

struct DecoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using DecoderPtr = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

// Name of the search that decodes with the language-model set.
constexpr const char* DICTATION_SEARCH = "dictation";
// Share of the dictation words' own model in the interpolated set.
constexpr float DICTATION_LM_WEIGHT = 0.02f;

struct LmDeleter {
  void operator()(ngram_model_t* model) const { ngram_model_free(model); }
};
using LmPtr = std::unique_ptr<ngram_model_t, LmDeleter>;

// Returns the base word of a dictionary entry ("semitone(2)" -> "semitone").
std::string base_word(const std::string& word) {
  return word.substr(0, word.find('('));
}

// Returns a unigram model (ARPA text) of the dictation words missing from the
// dictionary. Growing the shipped binary model in place is not an option:
// libsphinxbase's trie reallocates its unigram array while other arrays keep
// pointing into the old block.
std::string dictation_arpa(const std::vector<std::string>& words) {
  const double log_prob = std::log10(1.0 / static_cast<double>(words.size() + 1));
  std::string text = "\\data\\\nngram 1=" + std::to_string(words.size() + 2) + "\n\n\\1-grams:\n";
  text += "-99.0 <s> 0.0\n";
  text += std::to_string(log_prob) + " </s> 0.0\n";
  for (const auto& word : words)
    text += std::to_string(log_prob) + " " + word + " 0.0\n";
  text += "\n\\end\\\n";
  return text;
}

// Reads an ARPA model from `text` through a private temporary file.
LmPtr read_arpa(cmd_ln_t* config, logmath_t* lmath, const std::string& text) {
  std::string path = (std::filesystem::temp_directory_path() / "orvane-transcribe-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return nullptr;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  LmPtr model(written ? ngram_model_read(config, path.c_str(), NGRAM_ARPA, lmath) : nullptr);
  ::unlink(path.c_str());
  return model;
}

DecoderPtr load_decoder(const ModelFiles& files) {
  // No language model at first: words added to the dictionary now touch no
  // search, and the search is built once over the finished model set.
  // A phone lookahead window and a cap on active models keep decoding well
  // under real time on a small machine without changing what is recognised.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acoustic_model.c_str(), "-dict",
                                 files.dictionary.c_str(), "-pl_window", "10", "-maxhmmpf", "3000", nullptr);
  if (config == nullptr) return nullptr;
  DecoderPtr decoder(ps_init(config));
  if (!decoder) {
    cmd_ln_free_r(config);
    return nullptr;
  }

  std::vector<std::string> added;
  for (const auto& entry : DICTATION_WORDS) {
    if (char* known = ps_lookup_word(decoder.get(), entry.word)) {
      std::free(known);
      continue;
    }
    if (ps_add_word(decoder.get(), entry.word, entry.phones, FALSE) < 0) continue;
    const std::string base = base_word(entry.word);
    if (std::find(added.begin(), added.end(), base) == added.end()) added.push_back(base);
  }

  logmath_t* lmath = ps_get_logmath(decoder.get());
  LmPtr general(ngram_model_read(config, files.language_model.c_str(), NGRAM_AUTO, lmath));
  if (!general) {
    cmd_ln_free_r(config);
    return nullptr;
  }
  LmPtr dictation = added.empty() ? nullptr : read_arpa(config, lmath, dictation_arpa(added));
  ngram_model_t* search_lm = general.get();
  LmPtr set;
  if (dictation) {
    ngram_model_t* models[] = {general.get(), dictation.get()};
    char general_name[] = "general";
    char dictation_name[] = "dictation";
    char* names[] = {general_name, dictation_name};
    const float32 weights[] = {1.0f - DICTATION_LM_WEIGHT, DICTATION_LM_WEIGHT};
    set.reset(ngram_model_set_init(config, models, names, weights, 2));
    // The set holds its own references to both models.
    if (set) {
      ngram_model_retain(general.get());
      ngram_model_retain(dictation.get());
      search_lm = set.get();
    }
  }
  const bool ready = ps_set_lm(decoder.get(), DICTATION_SEARCH, search_lm) == 0 &&
                     ps_set_search(decoder.get(), DICTATION_SEARCH) == 0;
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  if (!ready) return nullptr;
  return decoder;
}

// How an utterance is decoded.
enum class Decoding {
  live,   // as audio arrives (partial results), then one more pass when short enough
  whole,  // once, over the whole utterance, when short enough
};

// Longest live utterance decoded a second time at its end (its cost adds to
// the wait for the final result).
constexpr std::size_t MAX_REDECODE_SAMPLES = 10 * 16000;
// Longest utterance held back to be decoded whole; longer ones decode as they come.
constexpr std::size_t MAX_WHOLE_SAMPLES = 120 * 16000;

// Decodes one utterance of mono float audio at any supported rate.
class Utterance {
 public:
  Utterance(ps_decoder_t* decoder, double input_rate, Decoding decoding)
      : decoder_(decoder), decoding_(decoding) {
    if (input_rate != DECODER_SAMPLE_RATE) {
      soxr_error_t error = nullptr;
      const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
      const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
      resampler_ = soxr_create(input_rate, DECODER_SAMPLE_RATE, 1, &error, &io, &quality, nullptr);
      if (error != nullptr) throw std::runtime_error(std::string("Cannot resample the audio: ") + error);
      ratio_ = DECODER_SAMPLE_RATE / input_rate;
    }
    if (ps_start_utt(decoder_) < 0) throw std::runtime_error(failure("Cannot start recognition"));
    open_ = true;
  }
  ~Utterance() {
    if (open_) ps_end_utt(decoder_);
    if (resampler_ != nullptr) soxr_delete(resampler_);
  }
  Utterance(const Utterance&) = delete;
  Utterance& operator=(const Utterance&) = delete;

  // Takes `count` samples; non-finite samples are taken as silence.
  void feed(float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!std::isfinite(samples[i])) samples[i] = 0.0f;
    }
    if (resampler_ == nullptr) {
      converted_.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        const float scaled = std::round(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
        converted_[i] = static_cast<int16_t>(scaled);
      }
      take(converted_.data(), count);
      return;
    }
    resample(samples, count);
  }

  // Returns the hypothesis so far ("" before the first word).
  std::string hypothesis() {
    int32 score = 0;
    const char* text = ps_get_hyp(decoder_, &score);
    return text != nullptr ? text : "";
  }

  // Ends the utterance and returns its text. A live utterance short enough is
  // decoded once more over its whole length, and that text wins when it
  // scores better.
  std::string finish() {
    if (resampler_ != nullptr) resample(nullptr, 0);
    if (decoding_ == Decoding::whole && !kept_.empty()) {
      if (ps_process_raw(decoder_, kept_.data(), kept_.size(), FALSE, TRUE) < 0) {
        throw std::runtime_error(failure("Recognition failed"));
      }
    }
    open_ = false;
    if (ps_end_utt(decoder_) < 0) throw std::runtime_error(failure("Recognition failed"));
    int32 streamed_score = 0;
    const char* streamed = ps_get_hyp(decoder_, &streamed_score);
    std::string best = streamed != nullptr ? streamed : "";
    if (decoding_ == Decoding::whole || kept_.empty() || kept_too_long_) return best;

    if (ps_start_utt(decoder_) < 0) return best;
    ps_process_raw(decoder_, kept_.data(), kept_.size(), FALSE, TRUE);
    if (ps_end_utt(decoder_) < 0) return best;
    int32 whole_score = 0;
    const char* whole = ps_get_hyp(decoder_, &whole_score);
    if (whole != nullptr && *whole != '\0' && (best.empty() || whole_score > streamed_score)) best = whole;
    return best;
  }

 private:
  static std::string failure(const std::string& what) {
    const std::string detail = last_decoder_error();
    return detail.empty() ? what : what + ": " + detail;
  }

  void resample(const float* samples, std::size_t count) {
    // Passing no input flushes what the resampler still holds.
    const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(count) * ratio_)) + 256;
    converted_.resize(room);
    while (true) {
      std::size_t used = 0;
      std::size_t produced = 0;
      soxr_error_t error =
          soxr_process(resampler_, samples, count, &used, converted_.data(), converted_.size(), &produced);
      if (error != nullptr) throw std::runtime_error(std::string("Cannot resample the audio: ") + error);
      take(converted_.data(), produced);
      if (samples != nullptr) {
        samples += used;
        count -= used;
        if (count == 0) return;
      } else if (produced == 0) {
        return;
      }
    }
  }

  // Keeps 16 kHz samples for a later pass and decodes them now where that is due.
  void take(const int16_t* samples, std::size_t count) {
    if (count == 0) return;
    if (decoding_ == Decoding::whole) {
      if (kept_.size() + count <= MAX_WHOLE_SAMPLES) {
        kept_.insert(kept_.end(), samples, samples + count);
        return;
      }
      // Too long to hold: decode what was held and go on as audio comes.
      decoding_ = Decoding::live;
      kept_too_long_ = true;
      process(kept_.data(), kept_.size());
      kept_.clear();
      kept_.shrink_to_fit();
    } else if (!kept_too_long_) {
      if (kept_.size() + count > MAX_REDECODE_SAMPLES) {
        kept_too_long_ = true;
        kept_.clear();
        kept_.shrink_to_fit();
      } else {
        kept_.insert(kept_.end(), samples, samples + count);
      }
    }
    process(samples, count);
  }

  void process(const int16_t* samples, std::size_t count) {
    if (count > 0 && ps_process_raw(decoder_, samples, count, FALSE, FALSE) < 0) {
      throw std::runtime_error(failure("Recognition failed"));
    }
  }

  ps_decoder_t* decoder_;
  Decoding decoding_;
  soxr_t resampler_ = nullptr;
  double ratio_ = 1.0;
  bool open_ = false;
  std::vector<int16_t> converted_;
  std::vector<int16_t> kept_;
  bool kept_too_long_ = false;
};

// ---- requests and tasks --------------------------------------------------

// Buffers waiting for the decoder; appended on the reader's thread.
class BufferRequest : public AudioBufferRequest {
 public:
  explicit BufferRequest(RequestOptions options) : options_(options) {}

  void append_audio_buffer(const PcmBuffer& buffer) override {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      queue_.push_back(buffer);
    }
    changed_.notify_one();
  }

  void end_audio() override {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_one();
  }

  // Returns the next buffer, or nothing once the audio has ended (or `stop` is set).
  std::optional<PcmBuffer> next(const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || ended_ || stop.load(); });
    if (stop.load() || queue_.empty()) return std::nullopt;
    PcmBuffer buffer = std::move(queue_.front());
    queue_.pop_front();
    return buffer;
  }

  // Wakes the worker to see a cancellation (set before this call).
  void wake() {
    { std::lock_guard lock(mutex_); }  // orders the flag before a worker's next check
    changed_.notify_all();
  }

  const RequestOptions& options() const { return options_; }

 private:
  RequestOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PcmBuffer> queue_;
  bool ended_ = false;
};

// What a task's worker shares with its handle and its posted callbacks.
struct TaskState : std::enable_shared_from_this<TaskState> {
  TaskState(RunLoop& main_loop, ResultHandler on_result) : loop(main_loop), handler(std::move(on_result)) {}

  // Delivers a result on the main run loop, unless the task was cancelled by then.
  void deliver(std::optional<RecognitionResult> result, std::optional<std::string> error) {
    if (cancelled.load()) return;
    loop.post([self = shared_from_this(), result = std::move(result), error = std::move(error)] {
      if (!self->cancelled.load()) self->handler(result, error);
    });
  }

  RunLoop& loop;
  ResultHandler handler;
  std::atomic<bool> cancelled{false};
  std::function<void()> on_cancel;
};

class Task : public RecognitionTask {
 public:
  explicit Task(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  void cancel() override {
    state_->cancelled.store(true);
    if (state_->on_cancel) state_->on_cancel();
  }

 private:
  std::shared_ptr<TaskState> state_;
};

std::shared_ptr<TaskState> make_state(RunLoop& loop, ResultHandler handler) {
  return std::make_shared<TaskState>(loop, std::move(handler));
}

// The decoder is shared by the recogniser's tasks; they run one at a time.
struct SharedDecoder {
  DecoderPtr decoder;
  std::mutex mutex;
};

void run_stream_task(const std::shared_ptr<SharedDecoder>& shared,
                     const std::shared_ptr<BufferRequest>& request, const std::shared_ptr<TaskState>& state) {
  std::lock_guard lock(shared->mutex);
  try {
    std::optional<Utterance> utterance;
    std::string reported;
    while (auto buffer = request->next(state->cancelled)) {
      if (buffer->frame_length == 0 || buffer->planes.empty()) continue;
      if (!utterance) utterance.emplace(shared->decoder.get(), buffer->format.sample_rate, Decoding::live);
      utterance->feed(buffer->planes[0].data(), buffer->frame_length);
      if (!request->options().should_report_partial_results) continue;
      std::string hypothesis = utterance->hypothesis();
      if (hypothesis != reported) {
        reported = hypothesis;
        state->deliver(RecognitionResult{std::move(hypothesis), false}, std::nullopt);
      }
    }
    if (state->cancelled.load()) return;
    // No audio at all recognises as nothing.
    std::string text = utterance ? utterance->finish() : "";
    state->deliver(RecognitionResult{std::move(text), true}, std::nullopt);
  } catch (const std::exception& failure) {
    state->deliver(std::nullopt, std::string(failure.what()));
  }
}

constexpr sf_count_t FILE_BLOCK_FRAMES = 4096;

void run_file_task(const std::shared_ptr<SharedDecoder>& shared, const std::string& path,
                   const std::shared_ptr<TaskState>& state) {
  const std::string cannot_read = "The audio file could not be read: ";
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    state->deliver(std::nullopt, cannot_read + "it is a directory.");
    return;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    state->deliver(std::nullopt, cannot_read + sf_strerror(nullptr));
    return;
  }
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(file, sf_close);
  if (info.channels <= 0 || !AudioFormat::standard(info.samplerate, 1)) {
    state->deliver(std::nullopt, cannot_read + "its sample rate or channel count is not supported.");
    return;
  }

  std::lock_guard lock(shared->mutex);
  try {
    Utterance utterance(shared->decoder.get(), info.samplerate, Decoding::whole);
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> interleaved(static_cast<std::size_t>(FILE_BLOCK_FRAMES) * channels);
    std::vector<float> mono(static_cast<std::size_t>(FILE_BLOCK_FRAMES));
    while (!state->cancelled.load()) {
      const sf_count_t frames = sf_readf_float(file, interleaved.data(), FILE_BLOCK_FRAMES);
      if (frames <= 0) break;
      for (sf_count_t frame = 0; frame < frames; ++frame) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c)
          sum += interleaved[static_cast<std::size_t>(frame) * channels + c];
        mono[static_cast<std::size_t>(frame)] = sum / static_cast<float>(channels);
      }
      utterance.feed(mono.data(), static_cast<std::size_t>(frames));
    }
    if (sf_error(file) != SF_ERR_NO_ERROR) throw std::runtime_error(cannot_read + sf_strerror(file));
    if (state->cancelled.load()) return;
    state->deliver(RecognitionResult{utterance.finish(), true}, std::nullopt);
  } catch (const std::exception& failure) {
    state->deliver(std::nullopt, std::string(failure.what()));
  }
}

class PocketsphinxRecognizer : public SpeechRecognizer {
 public:
  PocketsphinxRecognizer(RunLoop& loop, DecoderPtr decoder)
      : loop_(loop), shared_(std::make_shared<SharedDecoder>()) {
    shared_->decoder = std::move(decoder);
  }

  // Cancels every task and waits for its worker, so that none posts to the
  // run loop afterwards. (The tool itself ends without destroying anything.)
  ~PocketsphinxRecognizer() override {
    for (Worker& worker : workers_) {
      if (std::shared_ptr<TaskState> state = worker.state.lock()) Task(state).cancel();
      worker.thread.join();
    }
  }

  bool is_available() const override { return shared_->decoder != nullptr; }
  bool supports_on_device_recognition() const override { return true; }

  std::shared_ptr<AudioBufferRequest> make_buffer_request(const RequestOptions& options) override {
    return std::make_shared<BufferRequest>(options);
  }

  std::shared_ptr<RecognitionTask> start_task(std::shared_ptr<AudioBufferRequest> request,
                                              ResultHandler handler) override {
    auto state = make_state(loop_, std::move(handler));
    auto buffers = std::dynamic_pointer_cast<BufferRequest>(request);
    if (!buffers) {
      state->deliver(std::nullopt, std::string("The request was not made by this recognizer."));
      return std::make_shared<Task>(state);
    }
    state->on_cancel = [weak = std::weak_ptr<BufferRequest>(buffers)] {
      if (auto alive = weak.lock()) alive->wake();
    };
    start_worker(state, [shared = shared_, buffers, state] { run_stream_task(shared, buffers, state); });
    return std::make_shared<Task>(state);
  }

  std::shared_ptr<RecognitionTask> start_file_task(const std::string& path, const RequestOptions&,
                                                   ResultHandler handler) override {
    auto state = make_state(loop_, std::move(handler));
    start_worker(state, [shared = shared_, path, state] { run_file_task(shared, path, state); });
    return std::make_shared<Task>(state);
  }

 private:
  // One task's thread. Only the thread holds the task's state, so what its
  // handler holds goes when the task ends; `finished` tells the next start
  // that the thread can be joined at once.
  struct Worker {
    std::weak_ptr<TaskState> state;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
  };

  // Runs `work` on a thread of its own, after joining the threads of the tasks that have ended.
  void start_worker(const std::shared_ptr<TaskState>& state, std::function<void()> work) {
    std::erase_if(workers_, [](Worker& worker) {
      if (!worker.finished->load()) return false;
      worker.thread.join();
      return true;
    });
    Worker& worker = workers_.emplace_back();
    worker.state = state;
    worker.thread = std::thread([finished = worker.finished, work = std::move(work)]() mutable {
      work();
      work = nullptr;  // the task's state with it
      finished->store(true);
    });
  }

  RunLoop& loop_;
  std::shared_ptr<SharedDecoder> shared_;
  std::vector<Worker> workers_;  // touched by the thread that starts tasks only
};

class PocketsphinxPlatform : public SpeechPlatform {
 public:
  explicit PocketsphinxPlatform(RunLoop& loop) : loop_(loop) {}

  // Nothing asks the user on this system.
  void request_authorization(std::function<void(AuthorizationStatus)> callback) override {
    callback(AuthorizationStatus::authorized);
  }

  std::unique_ptr<SpeechRecognizer> make_default_recognizer() override {
    install_log_callback();
    const auto files = ModelFiles::find(core::env_or(MODEL_DIR_VARIABLE, DEFAULT_MODEL_DIR));
    if (!files) return nullptr;
    loading_model.store(true);
    DecoderPtr decoder = load_decoder(*files);
    loading_model.store(false);
    if (!decoder) return nullptr;
    return std::make_unique<PocketsphinxRecognizer>(loop_, std::move(decoder));
  }

 private:
  RunLoop& loop_;
};

}  // namespace

std::optional<ModelFiles> ModelFiles::find(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  ModelFiles files{dir + "/en-us", dir + "/en-us.lm.bin", dir + "/cmudict-en-us.dict"};
  for (const char* part : {"mdef", "means", "variances", "transition_matrices", "feat.params"}) {
    if (!is_file(files.acoustic_model + "/" + part)) return std::nullopt;
  }
  if (!is_file(files.language_model) || !is_file(files.dictionary)) return std::nullopt;
  return files;
}

std::string last_decoder_error() {
  std::lock_guard lock(log_mutex);
  return last_error;
}

std::unique_ptr<SpeechPlatform> make_pocketsphinx_platform(RunLoop& main_loop) {
  return std::make_unique<PocketsphinxPlatform>(main_loop);
}

}  // namespace transcribe
