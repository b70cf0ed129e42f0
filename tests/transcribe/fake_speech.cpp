/*
 * Plays a FakeScript back through the speech interfaces and logs what the tool did with them.
 * FakePlatform makes a FakeRecognizer, which makes the requests and tasks, and all of them write
 * to one FakeRecord. For a stream, start_task binds the handler to the request and end_audio sets
 * off the answers; for a file, start_file_task posts them at once.
 */
#include "fake_speech.hpp"

#include <thread>

namespace transcribe_test {

namespace {

// Posts the scripted answers to the main loop.
void deliver_answer(const FakeScript& script, RunLoop& loop, const ResultHandler& handler,
                    const std::shared_ptr<bool>& cancelled) {
  // Posting nothing leaves the caller without any callback, which is how the tests drive a run
  // into its deadline.
  if (!script.answers) return;
  for (const auto& partial : script.partials) {
    // The closure owns copies of the handler, the text and the flag pointer, as it may run after
    // this function has returned. It reads the flag when it runs, so a cancel made after the post
    // still silences it.
    loop.post([handler, partial, cancelled] {
      if (!*cancelled) handler(RecognitionResult{partial, false}, std::nullopt);
    });
  }
  // One call carries both values: a script may set the result, the error, both or neither.
  std::optional<RecognitionResult> result;
  if (script.final_text) result = RecognitionResult{*script.final_text, true};
  const auto error = script.error;
  loop.post([handler, result, error, cancelled] {
    if (!*cancelled) handler(result, error);
  });
}

// Shares its flag with the answers already posted. Cancelling takes nothing off the loop; the
// posted closures still run but skip the handler.
class FakeTask : public RecognitionTask {
 public:
  FakeTask(std::shared_ptr<FakeRecord> record, std::shared_ptr<bool> cancelled)
      : record_(std::move(record)), cancelled_(std::move(cancelled)) {}
  void cancel() override {
    *cancelled_ = true;  // the main thread both cancels and runs callbacks
    record_->add("cancel");
  }

 private:
  std::shared_ptr<FakeRecord> record_;
  std::shared_ptr<bool> cancelled_;
};

class FakeRequest : public AudioBufferRequest {
 public:
  FakeRequest(FakeScript script, std::shared_ptr<RunLoop> loop, std::shared_ptr<FakeRecord> record)
      : script_(std::move(script)), loop_(std::move(loop)), record_(std::move(record)) {}

  // Copies the first frame_length samples of plane 0, so the record does not depend on the buffer
  // afterwards.
  void append_audio_buffer(const PcmBuffer& buffer) override {
    std::lock_guard lock(record_->mutex);
    record_->buffers.emplace_back(
        buffer.planes[0].begin(),
        buffer.planes[0].begin() + static_cast<std::ptrdiff_t>(buffer.frame_length));
  }

  // Handler and flag are copied under the lock and used after it is released, so the record is not
  // locked while answers are posted. Without a bound task the call is just counted.
  void end_audio() override {
    ResultHandler handler;
    std::shared_ptr<bool> cancelled;
    {
      std::lock_guard lock(record_->mutex);
      ++record_->end_audio_calls;
      handler = handler_;
      cancelled = cancelled_;
    }
    if (handler) deliver_answer(script_, *loop_, handler, cancelled);
  }

  // Must come before end_audio, or the answers have no handler to go to. The record's mutex guards
  // these two members as well, because end_audio can run on the thread that reads the input.
  void bind(ResultHandler handler, std::shared_ptr<bool> cancelled) {
    std::lock_guard lock(record_->mutex);
    handler_ = std::move(handler);
    cancelled_ = std::move(cancelled);
  }

 private:
  FakeScript script_;
  std::shared_ptr<RunLoop> loop_;
  std::shared_ptr<FakeRecord> record_;
  ResultHandler handler_;
  std::shared_ptr<bool> cancelled_;
};

class FakeRecognizer : public SpeechRecognizer {
 public:
  FakeRecognizer(FakeScript script, std::shared_ptr<RunLoop> loop, std::shared_ptr<FakeRecord> record)
      : script_(std::move(script)), loop_(std::move(loop)), record_(std::move(record)) {}

  bool is_available() const override { return script_.available; }
  bool supports_on_device_recognition() const override { return script_.on_device; }

  std::shared_ptr<AudioBufferRequest> make_buffer_request(const RequestOptions& options) override {
    // add() locks the record's mutex itself and std::mutex is not recursive, so this call has to
    // finish before the lock below is taken.
    record_->add("buffer_request");
    {
      std::lock_guard lock(record_->mutex);
      record_->options = options;
    }
    return std::make_shared<FakeRequest>(script_, loop_, record_);
  }

  std::shared_ptr<RecognitionTask> start_task(std::shared_ptr<AudioBufferRequest> request,
                                              ResultHandler handler) override {
    record_->add("task");
    auto cancelled = std::make_shared<bool>(false);
    // The cast is unchecked: the request has to be one that make_buffer_request returned.
    std::static_pointer_cast<FakeRequest>(request)->bind(std::move(handler), cancelled);
    return std::make_shared<FakeTask>(record_, cancelled);
  }

  std::shared_ptr<RecognitionTask> start_file_task(const std::string& path, const RequestOptions& options,
                                                   ResultHandler handler) override {
    record_->add("file_task");
    {
      std::lock_guard lock(record_->mutex);
      record_->options = options;
      record_->file_path = path;
    }
    auto cancelled = std::make_shared<bool>(false);
    // A file has no audio end to wait for, so the answers are posted before the task is returned.
    // Both hold the same flag, so the task can still cancel them.
    deliver_answer(script_, *loop_, handler, cancelled);
    return std::make_shared<FakeTask>(record_, cancelled);
  }

 private:
  FakeScript script_;
  std::shared_ptr<RunLoop> loop_;
  std::shared_ptr<FakeRecord> record_;
};

}  // namespace

// The call is logged before the thread starts, so "authorize" stands ahead of whatever the answer
// leads to. The detached thread owns copies of the callback and the status and does not touch this
// object.
void FakePlatform::request_authorization(std::function<void(AuthorizationStatus)> callback) {
  record_->add("authorize");
  // As on the real system, the answer comes from another thread.
  std::thread([callback, status = script_.status] { callback(status); }).detach();
}

// The call is logged before the check, so a nullptr answer still leaves "recognizer" in the
// record.
std::unique_ptr<SpeechRecognizer> FakePlatform::make_default_recognizer() {
  record_->add("recognizer");
  if (!script_.has_recognizer) return nullptr;
  return std::make_unique<FakeRecognizer>(script_, loop_, record_);
}

}  // namespace transcribe_test
