// A scripted speech layer for tests of the tool's core: authorisation status,
// recogniser availability, and what a task answers once the audio ends (or
// never). It records every call and every buffer it receives.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recognizer.hpp"
#include "run_loop.hpp"

namespace transcribe_test {

using namespace transcribe;

struct FakeScript {
  AuthorizationStatus status = AuthorizationStatus::authorized;
  bool has_recognizer = true;
  bool available = true;
  bool on_device = true;
  bool answers = true;                // false: the task never calls back
  std::vector<std::string> partials;  // sent in order before the final
  std::optional<std::string> final_text;
  std::optional<std::string> error;
};

// Everything the fake saw; shared by the platform, recogniser, requests and tasks.
struct FakeRecord {
  std::mutex mutex;
  std::vector<std::string>
      calls;  // "authorize", "recognizer", "buffer_request", "task", "file_task", "cancel"
  std::vector<std::vector<float>> buffers;
  int end_audio_calls = 0;
  std::optional<RequestOptions> options;
  std::string file_path;

  void add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> snapshot_calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class FakePlatform : public SpeechPlatform {
 public:
  FakePlatform(FakeScript script, std::shared_ptr<RunLoop> loop)
      : script_(std::move(script)), loop_(std::move(loop)), record_(std::make_shared<FakeRecord>()) {}

  void request_authorization(std::function<void(AuthorizationStatus)> callback) override;
  std::unique_ptr<SpeechRecognizer> make_default_recognizer() override;

  FakeRecord& record() { return *record_; }

 private:
  FakeScript script_;
  std::shared_ptr<RunLoop> loop_;
  std::shared_ptr<FakeRecord> record_;
};

}  // namespace transcribe_test
