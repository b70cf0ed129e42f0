/*
 * Describes the transcription endpoint as data for mount_job_route: the request model, the
 * blocking work and the job's policies. The work itself is transcribe_audio, whose
 * TranscriptionResult becomes the job's result.
 */
#include "audio/audio_routes.hpp"

namespace audio {
namespace {

using core::Json;

// The timing choices repeat SUPPORTED_TIMING_MODES, which transcribe_audio checks again; a new
// mode has to be added in both places.
const http::ModelPtr AUDIO_TRANSCRIBE_REQUEST = http::Model::make({
    http::Field::string("file_path").max_length(4096).required(),
    http::Field::string("timing").one_of({"as_recorded", "infer_grid"}).default_to("as_recorded"),
    http::Field::boolean("demo_cache_replay").default_to(false),
});

}  // namespace

void mount_audio_routes(http::Router& router, jobs::JobRunner& runner,
                        const jobs::DemoHooks<TranscriptionResult>& demo_hooks) {
  jobs::mount_job_route<TranscriptionResult>(
      router, runner,
      {.path = "/audio/transcribe",
       .operation = "audio_transcribe",
       .label = "audio transcribe",
       .request_model = AUDIO_TRANSCRIBE_REQUEST,
       .work =
           [](jobs::JobContext& context) {
             // `timing` can be read without a presence check because the request model defaults it
             // to "as_recorded".
             return transcribe_audio(context.input()["file_path"],
                                     context.input()["timing"].get<std::string>());
           },
       .opening_line =
           [](const Json& input) {
             return "Transcribing audio from " + input["file_path"].get<std::string>();
           },
       // The upload runs to its end even after a cancel; its outcome is recorded.
       .cancel_policy = jobs::CancelPolicy::record_outcome,
       .writes_outputs = true,
       .demo_hooks = &demo_hooks});
}

}  // namespace audio
