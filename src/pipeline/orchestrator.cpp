/*
 * Carries one natural-language MIDI request from its checks to a ProcessResult.
 * process_midi_request first offers the request to the local edit and, when that yields nothing,
 * builds a RequestRun, whose run() loads the clip, gathers prompt text, settles the intent and
 * then goes through the stages that intent needs. The steps pass data through members: set_up()
 * and prepare() fill the payload and prompt parts, decide_intent() fills the intent and scope
 * flags, and the stages add their fields to result_. They therefore depend on the order in which
 * run() calls them. Model calls share one budget_, and a UsageTally placed around the client
 * supplies the usage totals.
 */
#include "pipeline/orchestrator.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/output_names.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "llm/errors.hpp"
#include "llm/fallback.hpp"
#include "llm/providers.hpp"
#include "llm/settings.hpp"
#include "llm/telemetry.hpp"
#include "llm/transport.hpp"
#include "midi/loading.hpp"
#include "midi/note_format.hpp"
#include "midi/payload_model.hpp"
#include "midi/payload_summary.hpp"
#include "pipeline/classify.hpp"
#include "pipeline/clip_summary.hpp"
#include "pipeline/editor.hpp"
#include "pipeline/local_edit.hpp"
#include "pipeline/multi_track.hpp"
#include "pipeline/progress_lines.hpp"
#include "pipeline/request_frame.hpp"
#include "pipeline/semantic.hpp"
#include "pipeline/skills.hpp"
#include "pipeline/stream_progress.hpp"
#include "pipeline/text.hpp"
#include "pipeline/usage_tally.hpp"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

// Returns an empty string when there is no program or no label to show. The text starts with a
// blank line so that it can follow other prompt text directly.
std::string selected_app_prompt_text(const SelectedApp& app) {
  if (app.program == Program::none || app.label.empty()) return {};
  return fmt::format(
      "\n\nUser context: the user's selected target application for save/export workflows is {} (id: {}). "
      "Prefer "
      "terminology and assumptions appropriate to this app when relevant.\n",
      app.label, program_id(app.program));
}

// One request's state, from set-up to the result object.
class RequestRun {
 public:
  // The client and the request are held by reference and must outlive this object, while the skill
  // catalogs are copied.
  RequestRun(llm::LlmClient& client, const SkillCatalogs& skills, const ProcessRequest& request)
      : client_(client), skills_(skills), request_(request), frame_(request.on_progress) {}

  // When both stages run, the semantic one goes first because run_editor() may hand its answer to
  // the editor. A run is good for one request only, since the members are never reset.
  ProcessResult run() {
    set_up();
    prepare();
    decide_intent();
    if (const std::optional<ProcessResult> early = after_decision()) return *early;
    if (runs_semantic_stage(intent_)) semantic_stage();
    if (runs_edit_stage(intent_)) {
      // A value comes back only when the multi-track chain produced the whole result. After a
      // single-clip edit the outcome is already in result_, and control falls through to the
      // common ending.
      if (std::optional<ProcessResult> done = edit_stage()) return *done;
    }
    core::log_info("openai midi request complete file={} intent={}", input_path_.string(),
                   intent_name(intent_));
    return result_;
  }

  const fs::path& input_path() const { return input_path_; }

 private:
  void progress(const std::string& line) const { frame_.progress(line); }

  // True only once prepare() has set selected_app_; before that the member still holds
  // Program::none.
  bool logic_session() const { return selected_app_ == Program::logic_pro; }

  // Where the stages' streamed answers report: this request's progress
  // lines, traced as Logic Pro lines in those sessions.
  StreamProgressSink stream_progress() const {
    // The callback captures this, so the sink must not be kept beyond the life of this RequestRun.
    return {.line = [this](const std::string& line) { progress(line); },
            .prefix = logic_session() ? std::string(LOGIC_LINE_PREFIX) : std::string()};
  }

  // Hands over a pointer to the one capture_ state, or null when there is none, so successive
  // model calls work from the same state instead of from copies.
  std::optional<core::Json> next_capture(bool include_target, int context_count) {
    return llm::next_conversation_capture(capture_ ? &*capture_ : nullptr, include_target, context_count);
  }

  // Reads summary_, source_format_ and selected_app_, so it is meaningful only after prepare().
  // Callers keep the returned context in a local variable, because the model calls take its
  // address.
  llm::LLMCallTelemetryContext telemetry(llm::LlmCallKind call_kind, std::string_view input_format,
                                         std::string_view output_format) const {
    return llm::context_from_summary(call_kind, source_format_, std::string(input_format),
                                     std::string(output_format), telemetry_clip_summary(summary_),
                                     std::string(program_id(selected_app_)));
  }

  // What is wrong with the request itself is reported before a missing key.
  void set_up() {
    input_path_ = resolve_input_path(request_.file_path);
    require_input_file(input_path_);
    // Instructions made only of whitespace count as missing. The trimmed copy serves this test
    // alone; later steps use the text as the caller gave it.
    if (core::trim(request_.instructions).empty()) throw RequestInputError("instructions is required");
    midi::require_midi_clip(input_path_);
    payload_ = midi::read_clip_payload(input_path_, request_.pitch_naming);
    // Both kinds of key are asked for here because the intent, which decides the stages to run, is
    // not settled yet.
    frame_.set_up_provider(request_.reasoning_level, KeyNeed::classifier_and_response);
    conversation_ = cap_conversation_context(request_.conversation_context);
  }

  // Needs the path, conversation and provider frame left by set_up(), and supplies what
  // classification and both stages read afterwards.
  void prepare() {
    entries_ = load_context_midi_entries(request_.context_midi_paths, input_path_, request_.pitch_naming);
    semantic_appendix_ = format_semantic_reference_appendix(entries_);
    const std::string history = format_context_for_classifier(conversation_);
    const std::string pending = format_pending_question_block(request_.pending_question);
    // The order is pending question, conversation history, instruction, notes on the context
    // clips, then the edit log. Because the instruction is buried in the middle, classify() also
    // passes it separately as raw_instruction.
    classifier_prompt_ = pending + history + request_.instructions +
                         format_context_classifier_notes(entries_) + format_edit_log_block(request_.edit_log);
    // One budget serves the whole request: classifier, skill pickers and stages all receive a
    // pointer to it.
    budget_ = llm::new_openai_call_budget();

    core::log_info("processing openai midi request file={} input={}", input_path_.string(),
                   request_.instructions);
    summary_ = midi::summarize_midi_payload(payload_);
    const std::string extension = core::lower(input_path_.extension().string());
    // The extension includes its dot, so "Song.MID" becomes ".mid" and then "mid". A name without
    // an extension, or one that ends in a bare dot, gives "unknown".
    source_format_ = extension.size() > 1 ? extension.substr(1) : "unknown";
    // The capture carries the clip into the request body: rendered only when it is sent.
    capture_ = llm::new_conversation_capture_state(frame_.proxy(), request_.instructions,
                                                   frame_.proxy() ? midi::to_json(payload_) : core::Json());

    selected_app_ = request_.selected_app.program;
    app_prompt_ = selected_app_prompt_text(request_.selected_app);
    // An operation is offered to the classifier only when a target application is selected.
    offer_operation_ = selected_app_ != Program::none;
    // Tests the rendered block and not the optional itself, so a pending question that renders to
    // nothing does not offer a reply.
    offer_reply_ = !pending.empty();
    // A cancelled request stops here, before its first model call. after_decision() and
    // semantic_stage() check again before the next stage begins.
    RequestFrame::check_cancel();
  }

  // The context is a local whose address goes into the request, which works because run_classifier
  // returns its result before this frame ends. The capture leaves out the target and counts the
  // context clips.
  ClassifierResult classify() {
    const llm::LLMCallTelemetryContext context =
        telemetry(llm::LlmCallKind::classifier, "instruction_text", "intent_json");
    return run_classifier(client_, {.api_key = frame_.classifier_key(),
                                    .classifier_prompt = classifier_prompt_,
                                    .budget = &budget_,
                                    .selected_app_prompt = app_prompt_,
                                    .telemetry = &context,
                                    .offer_operation = offer_operation_,
                                    .offer_reply = offer_reply_,
                                    .capture = next_capture(false, static_cast<int>(entries_.size())),
                                    .selected_app = selected_app_,
                                    .raw_instruction = request_.instructions});
  }

  // Runs the classifier; a rate limit ends the request, anything else is an edit.
  ClassifierResult classify_or_edit() {
    return llm::fallback_unless_rate_limited(
        [&] { return classify(); },
        [&](std::exception_ptr failure) {
          progress(
              fmt::format("Classifier failed ({}); defaulting to 'edit'.", core::failure_message(failure)));
          // The three values mean an edit, in scope, without multiple new layers, so a failed
          // classification leads to the single-clip editor. If the instruction looked like a pure
          // analysis question, decide_intent() still turns this edit into a question.
          return ClassifierResult{Intent::edit, true, false};
        });
  }

  // The intent comes from one of three sources: the caller's forced intent, the classifier, or a
  // local guard that can override the classifier for instructions that look like pure analysis
  // questions.
  void decide_intent() {
    if (logic_session()) {
      progress(logic_log_separator_line());
      progress(
          fmt::format("[logic] classifier invoked: \"{}\"", truncate_for_logic_log(request_.instructions)));
    }
    // A forced intent skips the classifier and leaves in_scope_ true and wants_multiple_layers_
    // false, their initial values. Such a request is therefore neither refused as out of scope nor
    // sent to the multi-track chain.
    if (request_.forced_intent) {
      intent_ = *request_.forced_intent;
      progress(fmt::format("Intent: {} (forced)", intent_name(intent_)));
      return;
    }
    // The guard is off while a reply is on offer, so that an answer phrased like a question is
    // still judged by the classifier alone.
    const bool analysis_only = !offer_reply_ && looks_like_analysis_only_question(request_.instructions);
    const std::string_view what = analysis_only ? "intent and scope" : "intent";
    progress(classifying_line(frame_.proxy(), what));
    // The classifier runs even when the guard applies, because its scope verdict and an operation
    // intent both take precedence over the guard.
    const ClassifierResult result = classify_or_edit();
    intent_ = result.intent;
    in_scope_ = result.in_scope;
    wants_multiple_layers_ = result.wants_multiple_new_layers;
    // From here the guard applies. For example, an instruction that looks like analysis but was
    // classified as edit becomes a question; classified as operation it stays an operation, and
    // out of scope it stays refused.
    if (!analysis_only || !result.in_scope) return;
    if (result.intent == Intent::operation) {
      progress("Intent: operation (classifier overrides analysis-only local guard)");
    } else {
      progress("Intent: question (analysis-only local guard)");
      intent_ = Intent::question;
    }
  }

  // Ends the request when the intent needs no stage: out of scope, a
  // handoff to the front end, or a multi-layer request outside Ableton Live.
  std::optional<ProcessResult> after_decision() {
    if (logic_session())
      progress(fmt::format("[logic] classifier decision: intent={} -> spawn {}", intent_name(intent_),
                           logic_spawn_agents_for_intent(intent_)));
    progress(intent_line(intent_name(intent_)));
    const bool analysis_or_edit = runs_semantic_stage(intent_) || runs_edit_stage(intent_);
    // Only intents that lead to a model stage have the clip measured against the input budget. An
    // operation or a reply does not send the notes to a stage, so clip size does not matter there.
    if (analysis_or_edit) ensure_target_midi_payload_within_input_budget(payload_);
    // Must come before the exits below, since each of them returns result_ with the common fields
    // already filled in.
    start_result(analysis_or_edit);

    // Scope is tested before the intent, so a refused request never becomes a handoff. Only the
    // reported intent changes to out_of_scope; intent_ keeps the classifier's choice.
    if (!in_scope_) {
      progress("Request out of scope; returning refusal.");
      result_.intent = Intent::out_of_scope;
      result_.assistant_text = SCOPE_REFUSAL_MESSAGE;
      return result_;
    }
    // A handoff carries no assistant text and no output path: the intent in the result is what
    // tells the front end to act.
    if (intent_ == Intent::operation) {
      if (logic_session()) progress("[logic] operator handoff: awaiting Electron main process");
      return result_;
    }
    if (intent_ == Intent::reply) {
      if (logic_session()) progress("[logic] reply handoff: awaiting Electron main process");
      return result_;
    }
    if (wants_multiple_layers_ && selected_app_ != Program::ableton) {
      progress("Multi-layer request is not supported for this DAW; returning a nudge.");
      result_.assistant_text = MULTI_LAYER_UNSUPPORTED_MESSAGE;
      // start_result() may have recorded the intent as the feedback outcome. No stage ran, so
      // there is no outcome to give feedback on.
      result_.feedback_outcome.reset();
      return result_;
    }
    RequestFrame::check_cancel();
    // An empty optional tells run() to go on to the stages.
    return std::nullopt;
  }

  // Replaces result_ as a whole, so calling it after a stage has added its fields would lose them.
  void start_result(bool analysis_or_edit) {
    result_ = {.input_path = input_path_.string(),
               .intent = intent_,
               .selected_app = selected_app_,
               .provider = frame_.provider_label(),
               .reasoning_level = std::string(llm::reasoning_level_name(frame_.reasoning_level()))};
    // The interaction id is given only in proxy mode and when a capture state exists.
    if (frame_.proxy() && capture_) result_.feedback_interaction_id = capture_->interaction_id;
    // An outcome is recorded only for in-scope requests that go on to analysis or editing;
    // refusals and handoffs leave it unset.
    if (in_scope_ && analysis_or_edit) result_.feedback_outcome = intent_;
  }

  // The flag switches the catalog, the picker function and the telemetry output label together, so
  // the three must stay matched. Each pick takes its key from the classifier side and draws on the
  // shared budget.
  std::vector<std::string> pick(bool editor) {
    const llm::LLMCallTelemetryContext context =
        telemetry(llm::LlmCallKind::classifier, "instruction_text",
                  editor ? "editor_skill_ids_json" : "semantic_skill_ids_json");
    const SkillPickerRequest picker{.api_key = frame_.classifier_key(),
                                    .instruction = request_.instructions,
                                    .budget = &budget_,
                                    .selected_app_prompt = app_prompt_,
                                    .telemetry = &context,
                                    .conversation = conversation_,
                                    .capture = next_capture(false, 0)};
    std::vector<std::string> ids = editor ? pick_editor_skills(client_, skills_.editor, picker)
                                          : pick_semantic_skills(client_, skills_.semantic, picker);
    core::log_info("{} skill picker selected ids={}", editor ? "editor" : "semantic",
                   midi::value_literal(core::Json(ids)));
    return ids;
  }

  // Picks the skills first, then asks the model about the clip. The capture excludes the target,
  // unlike the one the editor requests.
  void semantic_stage() {
    const std::vector<std::string> skills = pick(false);
    progress(stage_line(SEMANTIC_STAGE_LINE, frame_.proxy(), frame_.model_label(llm::ModelRole::semantic),
                        frame_.provider_label()));
    const llm::LLMCallTelemetryContext context =
        telemetry(llm::LlmCallKind::semantic, "instruction_text+midi_note_json", "assistant_text");
    const SemanticResult semantic =
        run_semantic(client_, skills_.semantic,
                     {.api_key = frame_.response_key(),
                      .instruction = request_.instructions,
                      .payload = payload_,
                      .budget = &budget_,
                      .selected_app_prompt = app_prompt_,
                      .telemetry = &context,
                      .semantic_appendix = semantic_appendix_,
                      .intent = intent_,
                      .reasoning_level = frame_.reasoning_level(),
                      .conversation = conversation_,
                      .skill_ids = skills,
                      .capture = next_capture(false, static_cast<int>(entries_.size())),
                      .project_context_line = format_project_context_appendix(request_.project_context),
                      .stream_progress = stream_progress()});
    // The answer is stored twice: here as input for the editor when the intent is both, and in
    // result_ as the text shown to the user.
    semantic_answer_ = semantic.answer;
    result_.assistant_text = semantic.answer;
    progress(semantic_received_line(core::utf8_length(semantic.answer)));
    // A summary made only of whitespace is dropped; otherwise the line shows it untrimmed.
    if (!core::trim(semantic.reasoning_summary).empty())
      progress("Semantic reasoning summary:\n" + semantic.reasoning_summary);
    // For a request that needs both stages, this stops a cancelled run before the editor spends
    // further model calls.
    RequestFrame::check_cancel();
  }

  // Creates the directory with any missing parents. When it already exists the call changes
  // nothing, so the method can be used before every write; a failure to create it throws.
  fs::path output_dir() const {
    const fs::path dir = core::output_dirs().second;
    fs::create_directories(dir);
    return dir;
  }

  // The stem this request writes under, held for it from the first call: the
  // caller's stem as given, or else the input's next edit name that no job
  // running beside this one writes under (then the next one, and so on).
  std::string output_stem() {
    // Later calls must return the stem already claimed. A second claim could yield another name,
    // and the files would then not match the one held since the edit stage began.
    if (output_stem_) return *output_stem_;
    // The view points into the caller's request, which outlives this object, so no copy of the
    // stem is needed.
    const std::optional<std::string_view> asked =
        request_.output_stem ? std::optional<std::string_view>(*request_.output_stem) : std::nullopt;
    output_stem_ =
        midi::claim_ai_edit_output_stem(outputs_, output_dir(), input_path_.stem().string(), asked);
    return *output_stem_;
  }

  // Every file of this request is written through outputs_, the same job that claimed the stem.
  void write_output(const midi::MidiPayload& payload, const fs::path& path) {
    outputs_.write_serialised(path, [&] { midi::write_midi_payload(payload, path); });
  }

  // Runs the multi-track chain for a multi-layer request (its result is
  // complete) or else the single-clip editor, which merges the layers into
  // one clip when the chain declined or failed.
  std::optional<ProcessResult> edit_stage() {
    // Held before the editor runs: edits of one clip that run at once are
    // numbered in the order they began.
    output_stem();
    const std::string model = frame_.model_label(llm::ModelRole::editor);
    if (wants_multiple_layers_) {
      // When the chain gives no result, control falls through to the single-clip editor with
      // wants_multiple_layers_ still set.
      if (std::optional<ChainResult> chain = run_chain()) return finish_chain(*chain, model);
    }
    progress(stage_line(EDIT_STAGE_LINE, frame_.proxy(), model, frame_.provider_label()));
    const EditorResult edited = run_editor();
    // The flag can still be true here only if the chain declined or failed, which is exactly the
    // case in which the layers were merged into one clip.
    record_edit(edited, model, wants_multiple_layers_);
    progress(edit_complete_line(frame_.proxy(), frame_.provider_label(), model));
    return std::nullopt;
  }

  // Plans and writes the new layers; nothing when the chain declined or a
  // layer failed (both logged), so that the single-clip editor runs instead.
  std::optional<ChainResult> run_chain() {
    progress("Multi-layer request detected; planning new track layers...");
    // Raises the limit to at least 14 and never lowers it: a limit of 6 would become 14, while 20
    // would stay 20. The line leaves the rest of the budget untouched, and the raised limit also
    // holds for the single-clip fallback.
    budget_.max = std::max(budget_.max, OPENAI_MAX_CALLS_PER_MULTITRACK_REQUEST);
    // Only the two exception types caught below lead to the fallback. Anything else leaves this
    // method and ends the request.
    try {
      return run_multi_track_chain(client_, skills_.editor,
                                   {.api_key = frame_.response_key(),
                                    .instruction = request_.instructions,
                                    .source_payload = payload_,
                                    .budget = &budget_,
                                    .selected_app_prompt = app_prompt_,
                                    .context_appendix = format_context_reference_json_appendix(
                                        entries_, true, NoteFormat::objects, request_.pitch_naming),
                                    .quantize_policy = request_.quantize_policy,
                                    .reasoning_level = frame_.reasoning_level(),
                                    .source_format = source_format_,
                                    .selected_app = std::string(program_id(selected_app_)),
                                    .stream_progress = stream_progress()});
    } catch (const MultiTrackChainFallback& decline) {
      progress(
          fmt::format("Multi-track plan not applicable ({}); using the single-clip editor.", decline.what()));
    } catch (const MultiTrackChainError& failure) {
      core::log_warning("multi-track chain failed; falling back to single-clip editor: {}", failure.what());
      progress("Multi-track composition failed; falling back to the single-clip editor.");
    }
    // Reached only from the handlers, since a successful chain returns from inside the try block.
    return std::nullopt;
  }

  EditorResult run_editor() {
    // Resolved once and used for both the context appendix and the clip, so that the editor sees
    // all notes in one notation. The multi-track chain uses NoteFormat::objects for its appendix
    // instead.
    const NoteFormat note_format = resolve_editor_note_format();
    const std::string appendix =
        format_context_reference_json_appendix(entries_, true, note_format, request_.pitch_naming);
    // This is a model call of its own and uses up budget before the editor starts.
    const std::vector<std::string> skills = pick(true);
    const llm::LLMCallTelemetryContext context =
        telemetry(llm::LlmCallKind::editor, "instruction_text+midi_note_json", "midi_note_json");
    const int context_count = static_cast<int>(entries_.size());
    // The semantic answer is passed along only for Intent::both; a plain edit has none. The
    // capture is given as a callback, so it is made when the editor asks for it, and it includes
    // the target.
    return call_openai_midi_editor(
        client_, skills_.editor,
        {.api_key = frame_.response_key(),
         .instruction = request_.instructions,
         .payload = payload_,
         .budget = &budget_,
         .selected_app_prompt = app_prompt_,
         .telemetry = &context,
         .context_appendix = appendix,
         .reasoning_level = frame_.reasoning_level(),
         .analytical_context = intent_ == Intent::both && PIPE_SEMANTIC_TO_EDITOR
                                   ? std::optional<std::string>(semantic_answer_)
                                   : std::nullopt,
         .conversation = conversation_,
         .edit_log = request_.edit_log,
         .quantize_policy = request_.quantize_policy,
         .skill_ids = skills,
         .capture_supplier = [this, context_count] { return next_capture(true, context_count); },
         .pitch_naming = request_.pitch_naming,
         .note_format = note_format,
         .stream_progress = stream_progress()});
  }

  // Writes the edited clip and records it in the result; `merged` says the
  // requested layers were written into this one clip.
  void record_edit(const EditorResult& edited, const std::string& model, bool merged) {
    // Appending ".mid" keeps a stem that itself contains a dot: "song.v2" becomes "song.v2.mid",
    // where replacing the extension would give "song.mid".
    const fs::path output_path = output_dir() / (output_stem() + ".mid");
    // The file is written before the result mentions it, so a failed write leaves no path to a
    // clip that was not saved.
    write_output(edited.midi_output_payload, output_path);
    result_.output_path = output_path.string();
    result_.model = model;
    result_.structure = edited.output_structure;
    std::string summary = edited.edit_summary.value_or("");
    // With merged layers and no summary from the editor, the prefix remains and trimming removes
    // its trailing space. Without merging, an empty summary leaves edit_summary unset.
    summary = core::trim(merged ? std::string(MERGED_LAYERS_PREFIX) + core::trim(summary) : summary);
    if (!summary.empty()) result_.edit_summary = summary;
    result_.track_creation_request = edited.track_creation_request;
    if (edited.changes) result_.changes = change_counts_json(*edited.changes);
  }

  // Writes one file per new layer, all under the stem claimed at the start of the edit stage. The
  // single output_path stays unset, because each path belongs to its CreatedTrack. The chain is
  // taken by mutable reference since its requests are moved out.
  ProcessResult finish_chain(ChainResult& chain, const std::string& model) {
    const fs::path dir = output_dir();
    const std::string stem = output_stem();
    std::vector<CreatedTrack> created;
    for (std::size_t k = 0; k < chain.tracks.size(); ++k) {
      // Only the request is moved out of the chain; the payload of the same element is still
      // needed for the write below. The request must be in place before role() is called, because
      // role() reads it.
      CreatedTrack track{.request = std::move(chain.tracks[k].request), .output_path = {}};
      // File numbers start at 1 while the index starts at 0, so the first layer is numbered 1.
      const fs::path path = dir / midi::format_new_layer_file_name(stem, k + 1, track.role());
      write_output(chain.tracks[k].midi_output_payload, path);
      track.output_path = path.string();
      created.push_back(std::move(track));
    }
    result_.track_creation_requests = std::move(created);
    result_.model = model;
    result_.edit_summary = chain.edit_summary;
    // The count is still right after the loop: the requests were moved out, but the elements stay
    // in the vector.
    progress(fmt::format("Multi-track composition complete: {} new tracks planned.", chain.tracks.size()));
    core::log_info("openai midi request complete file={} intent={} (multi-track chain)", input_path_.string(),
                   intent_name(intent_));
    return result_;
  }

  llm::LlmClient& client_;
  // A copy, unlike the client and the request, so the caller's catalogs need not outlive the run.
  SkillCatalogs skills_;
  const ProcessRequest& request_;
  RequestFrame frame_;
  fs::path input_path_;
  Conversation conversation_;
  std::vector<ContextEntry> entries_;
  std::string semantic_appendix_;
  std::string classifier_prompt_;
  // Stages receive a pointer to this object, so what one of them spends is no longer available to
  // the next.
  llm::OpenAICallBudget budget_;
  midi::MidiPayload payload_;
  midi::MidiPayloadSummary summary_;
  std::string source_format_;
  std::optional<llm::ConversationCaptureState> capture_;
  Program selected_app_ = Program::none;
  std::string app_prompt_;
  bool offer_operation_ = false;
  bool offer_reply_ = false;
  // These initial values are what a forced intent relies on for scope and layers, since it skips
  // the classifier.
  Intent intent_ = Intent::edit;
  bool in_scope_ = true;
  bool wants_multiple_layers_ = false;
  // Stays empty unless the semantic stage has run.
  std::string semantic_answer_;
  ProcessResult result_;
  core::OutputJob outputs_;  // from the request's start: see output_stem()
  std::optional<std::string> output_stem_;
};

}  // namespace

ProcessResult process_midi_request(llm::LlmClient& client, const SkillCatalogs& skills,
                                   const ProcessRequest& request) {
  // Exact operations are done here, before any key or model is needed.
  if (std::optional<ProcessResult> local = run_local_edit(request)) return *local;
  // The run gets the tally in place of the client, so its model calls pass through the counter.
  // The tally is declared first and so outlives the run that refers to it.
  UsageTally usage(client);
  // Declared outside the try block so that the handler can still log its path, which is empty if
  // the failure came before the path was resolved.
  RequestRun run(usage, skills, request);
  try {
    ProcessResult result = run.run();
    // Totals are attached after run() has returned, when every stage has finished its calls.
    result.usage = usage.totals();
    log_model_usage(usage);
    return result;
  } catch (const llm::ProviderError& error) {
    // Usage is logged on the failure paths too, since calls made before the error were still
    // counted.
    log_model_usage(usage);
    core::log_exception("openai api request failed file={}", run.input_path().string());
    // The provider's own answer text is preferred for the message; when it is empty, the
    // exception's what() takes its place.
    const std::string& body = error.answer_text();
    // The refusal stays attached: its kind (a refused key, a provider failure) is the job's.
    std::throw_with_nested(std::runtime_error(fmt::format(
        "OpenAI API request failed ({}): {}", error.status(), body.empty() ? error.what() : body)));
  } catch (...) {
    log_model_usage(usage);
    // Rethrows the same exception object, so callers can still tell a rate limit, bad input and a
    // cancellation apart by type.
    throw;
  }
}

// Leaves the progress callback, conversation, pending question, edit log and project context at
// their defaults. No intent is forced, so the classifier may still decide that the request is not
// an edit.
ProcessResult edit_midi_with_openai(llm::LlmClient& client, const SkillCatalogs& skills,
                                    const EditRequest& request) {
  core::log_info("editing midi with openai file={}", resolve_input_path(request.file_path).string());
  ProcessResult result = process_midi_request(client, skills,
                                              {.file_path = request.file_path,
                                               .instructions = request.instructions,
                                               .context_midi_paths = request.context_midi_paths,
                                               .reasoning_level = request.reasoning_level,
                                               .quantize_policy = request.quantize_policy,
                                               .output_stem = request.output_stem,
                                               .pitch_naming = request.pitch_naming,
                                               .selected_app = request.selected_app});
  // A question, refusal or handoff ends normally in process_midi_request but without an output
  // path. For a caller that asked for an edit, that counts as a failure.
  if (!result.output_path) throw std::runtime_error("Edit request did not produce MIDI output");
  return result;
}

}  // namespace pipeline
