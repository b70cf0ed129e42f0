/*
 * Asks a model what an instruction wants and which skills fit it, and backs the model's answer
 * with keyword rules. run_classifier and the two skill pickers each build an instruction text and
 * a JSON schema from one list of allowed values, send both through cheap_call_text and check the
 * reply against that list. They differ on failure: the classifier throws on an unusable answer,
 * while a picker logs the problem and returns no skills. The keyword rules work on lower-case text
 * without a model, and the one for multiple layers can switch that flag on but not off.
 */
#include "pipeline/classify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "llm/extraction.hpp"
#include "llm/providers.hpp"
#include "llm/settings.hpp"
#include "midi/note_format.hpp"
#include "pipeline/skills.hpp"
#include "pipeline/text.hpp"

namespace pipeline {
namespace {

using detail::contains_whole_word;
using detail::find_whole_word;

// The instrument families of the multi-layer rule, each with its terms.
struct LayerFamily {
  // Identifies the family when mentions_multiple_new_layers counts distinct ones, so two entries
  // with the same name would count once.
  std::string_view name;
  // Lower case only, because they are compared with lower-cased text. Plurals and spelling
  // variants need entries of their own, since whole words are matched.
  std::vector<std::string_view> terms;
};

// Built once, on the first call; the string views point at literals, so names taken from here stay
// valid for the program's life.
const std::array<LayerFamily, 4>& layer_family_terms() {
  static const std::array<LayerFamily, 4> families{{
      {"drums", {"drums", "drum", "percussion", "perc", "beat", "kick", "snare", "hat", "hi-hat", "hihat"}},
      {"bass", {"bassline", "bass line", "bass", "sub", "808"}},
      {"keys", {"chords", "chord", "keys", "piano", "pads", "pad", "rhodes", "organ"}},
      {"melody", {"melody", "melodies", "lead", "arp", "riff", "hook", "motif", "topline"}},
  }};
  return families;
}

// Verbs that announce new material, as written after white space is
// collapsed to single blanks; at one position the first listed wins.
constexpr std::array<std::string_view, 11> ADDITIVE_VERBS{
    "flesh out", "flesh it out", "flesh this out", "flesh that out", "build out", "add",
    "create",    "make",         "write",          "generate",       "layer"};

// Looked for anywhere in the text and not just at its start, so "tell me what key this is" counts
// as a question.
constexpr std::array<std::string_view, 6> QUESTION_WORDS{"why", "how", "what", "which", "where", "when"};

constexpr std::array<std::string_view, 31> EDIT_VERBS{
    "add",      "apply",     "change",    "copy",      "create", "delete",  "edit",    "fix",
    "generate", "harmonize", "harmonice", "humanize",  "insert", "lower",   "make",    "modify",
    "move",     "mute",      "quantize",  "raise",     "remove", "replace", "reverse", "shift",
    "shorten",  "stretch",   "thin",      "transpose", "trim",   "update",  "write"};

// The end of the first additive verb, or npos.
std::size_t end_of_first_additive_verb(std::string_view text) {
  // Both start at npos, the largest value of the type, so a text without any of the verbs returns
  // npos.
  std::size_t best = std::string_view::npos;
  std::size_t best_end = std::string_view::npos;
  for (const std::string_view verb : ADDITIVE_VERBS) {
    const std::size_t at = find_whole_word(text, verb);
    // The position in the text decides before the order of the list. In "write a hook and add
    // drums", "add" is tried first and found at 17, then "write" at 0 replaces it and the result
    // is 5.
    if (at < best) {
      best = at;
      best_end = at + verb.size();
    }
  }
  return best_end;
}

// The length of a coordinator at `at` (", and ", ", ", " and ", " or "), or 0.
std::size_t coordinator_length(std::string_view text, std::size_t at) {
  // Counts the blanks from a position on and gives 0 at the end of the text, so callers may pass
  // the position just past the last character.
  const auto spaces_from = [&](std::size_t i) {
    std::size_t j = i;
    while (j < text.size() && text[j] == ' ')
      ++j;
    return j - i;
  };
  // The word must be followed by a blank, or " organ" would be split at its "or". A word that ends
  // the text is no coordinator either, as nothing follows for it to join.
  const auto word_then_space = [&](std::size_t i, std::string_view word) -> std::size_t {
    if (text.substr(i, word.size()) != word) return 0;
    const std::size_t blanks = spaces_from(i + word.size());
    return blanks == 0 ? 0 : word.size() + blanks;
  };
  // The caller guarantees that the position is inside the text. For ", and drums" the result is 1
  // for the comma, 1 for the blank and 4 for "and ", so 6, which leaves "drums" as the next item.
  if (text[at] == ',') {
    const std::size_t blanks = spaces_from(at + 1);
    for (const std::string_view word : {"and", "or"})
      if (const std::size_t rest = word_then_space(at + 1 + blanks, word)) return 1 + blanks + rest;
    // A comma separates items on its own: ", bass" gives 2 and ",bass" gives 1.
    return 1 + blanks;
  }
  // A blank counts only when "and" or "or" follows, so " and " gives 5 while the blank inside
  // "bass line" gives 0 and the term stays whole.
  if (text[at] == ' ') {
    const std::size_t blanks = spaces_from(at);
    for (const std::string_view word : {"and", "or"})
      if (const std::size_t rest = word_then_space(at + blanks, word)) return blanks + rest;
  }
  return 0;
}

// Cuts the text at its coordinators: " drums, bass and keys" becomes " drums", "bass" and "keys".
// The items are views into the text, which must outlive them.
std::vector<std::string_view> split_items(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t length = coordinator_length(text, at)) {
      items.push_back(text.substr(start, at - start));
      // Jumping over the whole coordinator keeps its words out of the next item and guarantees
      // progress, since the length is above 0 here.
      at += length;
      start = at;
    } else {
      ++at;
    }
  }
  // The rest after the last coordinator is an item too, so the result holds at least one, possibly
  // empty.
  items.push_back(text.substr(start));
  return items;
}

// Starts from an explicit array so that an empty list becomes [] and not null, which matters in
// the schemas and in the log.
core::Json string_list(const std::vector<std::string>& values) {
  core::Json out = core::Json::array();
  for (const std::string& value : values)
    out.push_back(value);
  return out;
}

// The quoted names are what the model sends back, so they must stay the names that parse_intent
// accepts. The text is appended without formatting; braces in it need no doubling.
constexpr std::string_view INTENT_DEFINITIONS =
    "\"question\" \u2014 the user is asking a question or requesting analysis/explanation (e.g. what key, "
    "what "
    "chords, explain the harmony, how many bars). No MIDI output is needed.\n"
    "\"edit\" \u2014 the user wants to modify/transform/generate MIDI (e.g. transpose, quantize, add notes, "
    "change velocity, humanize). No text explanation is needed.\n"
    "\"both\" \u2014 the user wants BOTH an explanation AND a MIDI edit (e.g. 'what key is this in and "
    "transpose to G major').\n"
    "\"wants_multiple_new_layers\" \u2014 set true ONLY when the intent is edit or both AND the user asks to "
    "add "
    "TWO OR MORE distinct new additive layers/parts that should each live on their own new track (e.g. "
    "'flesh "
    "it out with drums and a bassline', 'add chords, a melody, and a harmony'). A single new layer, changes "
    "to "
    "the existing clip's own notes, questions, and project operations are all false. Judge ONLY the user's "
    "current request \u2014 the instruction at the end of the prompt. Earlier turns quoted in the "
    "conversation "
    "history do not count, so a follow-up like 'add a bassline' is false even when a previous turn asked for "
    "drums and a bassline.\n";

// Goes into the prompt only when the operation intent is offered and the selected program is
// Ableton. It draws the line to "edit" by the target: notes are an edit, even on a new track,
// while devices and settings are operations.
constexpr std::string_view ABLETON_OPERATION_DEFINITION =
    "\"operation\" \u2014 a pure project operation on the Live set instead of a change to the selected "
    "clip's "
    "notes: creating an empty MIDI track, listing or asking about the project's tracks, changing the tempo, "
    "adding or adjusting devices, plug-ins and effects (reverb, compressor, EQ), device or plug-in "
    "parameters, "
    "routing, scenes and other project settings. Every such request is \"operation\" even when Orvane cannot "
    "perform it yet (the operator explains). \"edit\" means note or content changes only: a request aimed at "
    "a "
    "device, plug-in, instrument setting, audio effect or named preset or rack is \"operation\" even when "
    "phrased as a wish about the sound ('make the reverb sound smaller', 'make the compressor less "
    "aggressive', "
    "'make the filter darker'); adding a device ('add a reverb', 'add a reverb plugin to this track') is "
    "\"operation\", neither \"edit\" nor out of scope. Questions about the project's track inventory ('what "
    "tracks do I have', 'how many tracks are there', 'list my tracks') are \"operation\", not \"question\", "
    "because the clip cannot answer them. Any request that adds or creates musical content (notes, a melody, "
    "a "
    "bassline, drums, a part), even on a new track, is \"edit\", and so are requests that transform or "
    "extend "
    "the selected clip ('change this', 'make this more syncopated', 'add a harmony to this melody').\n";

// The counterpart for every other selected program, none included. It draws the line elsewhere:
// new content on another track or at a project position is an operation here, but an edit in the
// Ableton text.
constexpr std::string_view LOGIC_OPERATION_DEFINITION =
    "\"operation\" \u2014 the user wants to change the Logic Pro project instead of the selected clip: "
    "plug-in "
    "or device parameters ('set the compressor threshold', 'change the reverb size'), markers, tempo events, "
    "routing, automation and other project settings. Creating a track with no musical content asked for is "
    "\"operation\" ('add a track', 'add a single track', 'create a software-instrument track', 'make me a "
    "new "
    "track'), also when the user names the track or its type; it is never out of scope. Adding new musical "
    "content whose target or content depends on the project and not only on the selected clip is also "
    "\"operation\": adding, creating or putting a region, adding a part on another track or at a project "
    "position (a marker, the chorus, specific bars), or music derived from another track's material. "
    "Requests "
    "that transform or extend the selected clip itself ('change this', 'make this more syncopated', 'add a "
    "harmony to this melody') stay \"edit\".\n";

// Offered separately from the other intents because it makes sense only when the prompt shows a
// pending question.
constexpr std::string_view REPLY_DEFINITION =
    "\"reply\" \u2014 the user is directly answering the assistant's pending question shown in the user "
    "prompt "
    "(an index, a track name, a yes/no, a value). No new analysis or edit is requested.\n";

std::string scope_section(Program selected_app) {
  // Splits the programs in the same way as classifier_instruction_text picks the operation
  // definition; the two choices have to agree, or the prompt would contradict itself.
  const std::string_view operations =
      selected_app == Program::ableton
          ? "tracks, tempo, adding or adjusting devices, plug-ins and effects (reverb, "
            "compressor, EQ), device "
            "parameters and other Live set settings"
          : "plug-in parameters, markers, tempo and meter, tracks and regions";
  // This text passes through the formatter, so a literal brace added to it has to be doubled.
  return fmt::format(
      "Scope: set in_scope to true only for requests about MIDI or music production in the user's project: "
      "analysing or editing the attached clips, music theory about them, or DAW project operations ({}). Set "
      "in_scope to false for general programming, homework, trivia, life advice or any topic unrelated to "
      "the "
      "user's music project, even when it is phrased as a question.\n"
      "In scope, for example: \"what key is this\", \"reverse the melody\", \"set the compressor "
      "threshold\", "
      "\"add a reverb\", \"add a reverb plugin to this track\", \"adjust the reverb settings to sound "
      "bigger\", "
      "\"add a marker at bar 9\". A DAW project, device or plug-in operation is in scope even if Orvane "
      "cannot "
      "do it yet.\n"
      "Out of scope, for example: \"how do I reverse a linked list in Python\", \"what is the capital of "
      "Australia\".\n\n",
      operations);
}

// What differs between the semantic and the editor picker.
struct PickerKind {
  std::string_view lower;        // "semantic"
  std::string_view capitalised;  // "Semantic"
  // Opens the prompt and is the one part of the instruction that differs between the two pickers
  // apart from the skill list and the program prompt.
  std::string_view first_line;
};

// The lower-case name starts or follows in log lines and the capitalised one heads the debug
// dumps; neither reaches the model.
constexpr PickerKind SEMANTIC_PICKER{
    "semantic", "Semantic", "You choose Orvane-owned semantic analysis skill modules for a MIDI question."};
constexpr PickerKind EDITOR_PICKER{
    "editor", "Editor", "You choose Orvane-owned MIDI editor skill modules for a MIDI editing request."};

using SkillDescriptions = std::vector<std::pair<std::string, std::string>>;

// The catalog's skills with their descriptions; nothing (logged) when the
// catalog fails to load or holds no skill, so that there is nothing to ask.
std::optional<SkillDescriptions> catalog_descriptions(SkillCatalog& catalog, const PickerKind& picker) {
  SkillDescriptions descriptions;
  // Skills are an aid and not a condition for answering, so any failure to load ends in a warning
  // and the request goes on without them.
  try {
    descriptions = catalog.descriptions();
  } catch (...) {
    core::log_warning("{} skill catalog failed to load; continuing without skills: {}", picker.lower,
                      core::failure_message(std::current_exception()));
    return std::nullopt;
  }
  // An empty catalog stops here as well, which spares a model call that could choose nothing and
  // keeps the schema's enum from being empty.
  if (descriptions.empty()) {
    core::log_info("{} skill catalog loaded count=0 ids=[]", picker.lower);
    return std::nullopt;
  }
  return descriptions;
}

// Keeps the catalog's order, so the schema lists the ids in the same order as the prompt.
std::vector<std::string> skill_ids_of(const SkillDescriptions& descriptions) {
  std::vector<std::string> ids;
  for (const auto& [id, description] : descriptions)
    ids.push_back(id);
  return ids;
}

std::string picker_instruction_text(const PickerKind& picker, const SkillDescriptions& descriptions,
                                    std::string_view selected_app_prompt) {
  // The doubled braces come out as single ones and show the model the exact shape that
  // picked_skill_ids looks for.
  std::string instruction = fmt::format(
      "{}\nReturn ONLY valid JSON with exactly this shape:\n{{ \"skill_ids\": [\"<skill_id>\", \"...\"] }}\n"
      "Choose zero or more skill IDs from the available list. Use [] if none clearly apply. Do not invent "
      "skill IDs.\n\nAvailable skills:\n",
      picker.first_line);
  // Ids and descriptions are passed as arguments, so braces inside a description do no harm.
  for (const auto& [id, description] : descriptions)
    instruction += fmt::format("- \"{}\": {}\n", id, description);
  // Appended as it is, with no separator, so the program prompt must bring its own line breaks.
  instruction += selected_app_prompt;
  return instruction;
}

// The known ids of a picker's answer, in the model's order; none for an
// answer without a `skill_ids` list.
std::vector<std::string> picked_skill_ids(const std::string& answer, SkillCatalog& catalog,
                                          const PickerKind& picker) {
  // A reply without a readable JSON object counts as no choice, not as an error.
  const std::optional<core::Json> parsed = llm::extract_json_object_from_text(answer);
  if (!parsed) return {};
  const auto raw = parsed->find("skill_ids");
  // A missing key and a value of the wrong type are treated alike; the log shows null for the
  // missing one.
  if (raw == parsed->end() || !raw->is_array()) {
    core::log_info("{} skill picker classifier choice invalid shape={}", picker.lower,
                   midi::value_literal(raw == parsed->end() ? core::Json() : *raw));
    return {};
  }
  // The schema already lists the allowed ids, but the answer is filtered all the same, so that a
  // reply that ignores the schema cannot bring in an unknown id.
  std::vector<std::string> selected = catalog.filter_known_ids(*raw);
  core::log_info("{} skill picker classifier choice raw_ids={} selected_ids={}", picker.lower,
                 midi::value_literal(*raw), midi::value_literal(string_list(selected)));
  llm::debug_terminal_dump(fmt::format("{} skill picker classifier choice", picker.capitalised),
                           {{"raw_skill_ids", *raw}, {"selected_skill_ids", string_list(selected)}});
  return selected;
}

// Checks the cheap conditions first and calls the model last. Each early exit returns an empty
// list, so a caller cannot tell "no skill fits" from "not asked" or "failed" except by the log.
std::vector<std::string> pick_skills(llm::LlmClient& client, SkillCatalog& catalog,
                                     const SkillPickerRequest& request, const PickerKind& picker) {
  const Conversation conversation = cap_conversation_context(request.conversation);
  // No key to send: nothing to ask (proxy and Bedrock calls carry their own token).
  if (core::trim(request.api_key).empty() && llm::provider_keys_needed()) return {};
  const std::optional<SkillDescriptions> descriptions = catalog_descriptions(catalog, picker);
  if (!descriptions) return {};
  const std::vector<std::string> ids = skill_ids_of(*descriptions);
  llm::debug_terminal_dump(fmt::format("{} skill catalog loaded", picker.capitalised),
                           {{"skill_count", ids.size()}, {"skill_ids", string_list(ids)}});
  // Covers building the prompt, the call and the reading of its answer, so a failure in any of
  // them costs the skills and not the whole request.
  try {
    // The ids in the schema and the descriptions in the prompt come from the same snapshot of the
    // catalog, so the model is not offered an id that the prompt leaves unexplained.
    const std::string answer = cheap_call_text(
        client,
        {.api_key = request.api_key,
         .instruction_text = picker_instruction_text(picker, *descriptions, request.selected_app_prompt),
         .user_prompt_text = "User prompt:\n" + core::trim(request.instruction),
         .output_schema = skill_picker_response_schema(ids),
         .budget = request.budget,
         .telemetry = request.telemetry,
         .capture = request.capture,
         .conversation = conversation});
    return picked_skill_ids(answer, catalog, picker);
  } catch (...) {
    core::log_warning("{} skill picker failed; continuing without skills: {}", picker.lower,
                      core::failure_message(std::current_exception()));
    return {};
  }
}

// The classifier's answer as a result over the offered intents; throws for an
// unusable answer.
ClassifierResult classifier_result_from_answer(const std::string& answer, const std::vector<Intent>& intents,
                                               std::string_view layer_rule_text) {
  const std::optional<core::Json> parsed = llm::extract_json_object_from_text(answer);
  // The intent is the one key without a fallback. The exceptions thrown in this function are left
  // to the caller of run_classifier.
  if (!parsed || !parsed->contains("intent"))
    throw std::runtime_error("Classifier did not return required JSON shape with 'intent' key.");

  ClassifierResult result;
  // A missing flag keeps the default of the result, but one of another type, such as the text
  // "true", is refused instead of being guessed at.
  if (const auto in_scope = parsed->find("in_scope"); in_scope != parsed->end()) {
    if (!in_scope->is_boolean())
      throw std::runtime_error("Classifier returned invalid in_scope: " + midi::value_literal(*in_scope));
    result.in_scope = in_scope->get<bool>();
  }
  const core::Json& named = parsed->at("intent");
  // A value that is not text is turned into "no intent" first, so that one check below rejects it
  // together with unknown names.
  const std::optional<Intent> intent =
      named.is_string() ? parse_intent(named.get<std::string>()) : std::nullopt;
  // A known name is not enough: "reply" is refused when no reply was offered, because the caller
  // did not prepare for it.
  if (!intent || std::find(intents.begin(), intents.end(), *intent) == intents.end())
    throw std::runtime_error("Classifier returned invalid intent: " + midi::value_literal(named));
  result.intent = *intent;

  // For other intents the flag keeps its default, whatever the model said, since there is no edit
  // that could add layers.
  if (runs_edit_stage(result.intent)) {
    const auto flag = parsed->find("wants_multiple_new_layers");
    // Unlike in_scope, a missing or mistyped flag just counts as false here, because the keyword
    // rule can still set it. Either source is enough, so the model's false does not overrule the
    // rule.
    const bool model_flag = flag != parsed->end() && flag->is_boolean() && flag->get<bool>();
    result.wants_multiple_new_layers = model_flag || mentions_multiple_new_layers(layer_rule_text);
  }
  // The two answers contradict each other, as operations and replies concern the user's project by
  // definition. The intent wins, so a short reply such as "2" is not turned away as off topic.
  if (!result.in_scope && (result.intent == Intent::operation || result.intent == Intent::reply)) {
    core::log_info("classifier returned intent={} with in_scope=false; treating as in scope",
                   intent_name(result.intent));
    result.in_scope = true;
  }
  return result;
}

}  // namespace

// The shared path of the classifier and both pickers, so all three use the classifier's model
// role, key role and output limit. Failures pass through to the caller, which decides whether they
// matter.
std::string cheap_call_text(llm::LlmClient& client, const CheapCallRequest& request) {
  // The prompt is given twice, as the single user part and as the user text; a change to one has
  // to be made to the other.
  return client
      .call(llm::ModelCall{.kind = llm::LlmCallKind::classifier,
                           .role = llm::ModelRole::classifier,
                           .key_role = llm::ApiKeyRole::classifier,
                           .api_key = request.api_key,
                           .system_text = request.instruction_text,
                           .layout = llm::PromptLayout::inline_system,
                           .turns = request.conversation,
                           .user_parts = {request.user_prompt_text},
                           .user_text = request.user_prompt_text,
                           .output_schema = request.output_schema,
                           .output_schema_where_needed = true,
                           .required_token_limit = CLASSIFIER_MAX_OUTPUT_TOKENS,
                           .budget = request.budget,
                           .telemetry = request.telemetry,
                           .capture = request.capture})
      .text;
}

// The single source for the names in the prompt, the enum of the schema and the check of the
// answer. With neither option the list is question, edit and both.
std::vector<Intent> offered_intents(bool offer_operation, bool offer_reply) {
  std::vector<Intent> intents{Intent::question, Intent::edit, Intent::both};
  if (offer_operation) intents.push_back(Intent::operation);
  if (offer_reply) intents.push_back(Intent::reply);
  return intents;
}

// Assembles the prompt in a fixed order: answer shape, scope, intents, optional definitions, then
// the program's own prompt.
std::string classifier_instruction_text(bool offer_operation, bool offer_reply, Program selected_app,
                                        std::string_view selected_app_prompt) {
  // Joined with bars into the answer shape, for example question|edit|both|operation when only the
  // operation is added.
  std::vector<std::string_view> names;
  for (const Intent intent : offered_intents(offer_operation, offer_reply))
    names.push_back(intent_name(intent));
  std::string text = fmt::format(
      "You are classifying user instructions about MIDI music editing.\nReturn ONLY valid JSON with "
      "exactly:\n"
      "{{ \"in_scope\": <true|false>, \"intent\": \"<{}>\", \"wants_multiple_new_layers\": <true|false> "
      "}}\n\n",
      fmt::join(names, "|"));
  text += scope_section(selected_app);
  text += INTENT_DEFINITIONS;
  // Each optional definition is tied to the same switch as its name in the list, so the model does
  // not read about an intent it may not return.
  if (offer_operation)
    text += selected_app == Program::ableton ? ABLETON_OPERATION_DEFINITION : LOGIC_OPERATION_DEFINITION;
  if (offer_reply) text += REPLY_DEFINITION;
  text += selected_app_prompt;
  return text;
}

ClassifierResult run_classifier(llm::LlmClient& client, const ClassifierRequest& request) {
  // Computed once and used for both the schema and the check of the answer. The prompt derives its
  // list from the same two switches.
  const std::vector<Intent> intents = offered_intents(request.offer_operation, request.offer_reply);
  // No conversation is passed, unlike in the pickers; whatever earlier context the classifier
  // should see must already be in the prompt text.
  const std::string answer = cheap_call_text(
      client,
      {.api_key = request.api_key,
       .instruction_text = classifier_instruction_text(request.offer_operation, request.offer_reply,
                                                       request.selected_app, request.selected_app_prompt),
       .user_prompt_text = "User prompt:\n" + core::trim(request.classifier_prompt),
       .output_schema = classifier_response_schema(intents),
       .budget = request.budget,
       .telemetry = request.telemetry,
       .capture = request.capture});
  // The layer rule reads the raw instruction when there is one, so words that occur only in the
  // larger classifier prompt cannot trigger it.
  return classifier_result_from_answer(answer, intents,
                                       request.raw_instruction.value_or(request.classifier_prompt));
}

// Differs from the editor picker in wording alone; the flow and the handling of failures are those
// of pick_skills.
std::vector<std::string> pick_semantic_skills(llm::LlmClient& client, SkillCatalog& catalog,
                                              const SkillPickerRequest& request) {
  return pick_skills(client, catalog, request, SEMANTIC_PICKER);
}

std::vector<std::string> pick_editor_skills(llm::LlmClient& client, SkillCatalog& catalog,
                                            const SkillPickerRequest& request) {
  return pick_skills(client, catalog, request, EDITOR_PICKER);
}

// True when the text after the first additive verb names at least two instrument families. "Flesh
// it out with drums and a bassline" leaves " with drums" and "a bassline", so drums and bass, and
// gives true.
bool mentions_multiple_new_layers(std::string_view text) {
  // Lower case and single blanks are what the verb and term lists are written in; without this
  // step "Flesh  out" would not be found. The string must stay alive below, as the items are views
  // into it.
  const std::string normalized = detail::collapse_white_space(core::lower(text));
  if (normalized.empty()) return false;
  // Instruments named before the verb do not count: "the drums are fine, add a bass" finds the
  // bass family only.
  const std::size_t verb_end = end_of_first_additive_verb(normalized);
  if (verb_end == std::string_view::npos) return false;
  std::set<std::string_view> families;
  for (const std::string_view item : split_items(std::string_view(normalized).substr(verb_end))) {
    std::vector<std::string_view> named;
    for (const LayerFamily& family : layer_family_terms()) {
      if (std::any_of(family.terms.begin(), family.terms.end(),
                      [&](std::string_view term) { return contains_whole_word(item, term); }))
        named.push_back(family.name);
    }
    // An item that names two families is ambiguous and counts for neither: "a bass drum" matches
    // both bass and drums but is one instrument, so "add a bass drum" does not look like two
    // layers.
    if (named.size() == 1) families.insert(named.front());
  }
  // The set removes repeats, so "add a kick and a snare" has two items but one family and gives
  // false.
  return families.size() >= 2;
}

// Needs a question word and no edit verb, so "what key is this" gives true. A plain statement such
// as "explain the harmony" gives false for lack of a question word; false therefore does not mean
// that an edit is wanted.
bool looks_like_analysis_only_question(std::string_view text) {
  const std::string normalized = core::normalized(text);
  if (normalized.empty()) return false;
  // Whole words only, so "somewhat" does not pass as "what", nor "address" as "add".
  const auto has = [&](std::string_view word) { return contains_whole_word(normalized, word); };
  return std::any_of(QUESTION_WORDS.begin(), QUESTION_WORDS.end(), has) &&
         std::none_of(EDIT_VERBS.begin(), EDIT_VERBS.end(), has);
}

// Requires all three keys and forbids others. The reader of the answer is more lenient and copes
// with a missing scope or layer flag, so a model that does not keep to the schema can still be
// understood.
core::Json classifier_response_schema(const std::vector<Intent>& intents) {
  core::Json names = core::Json::array();
  for (const Intent intent : intents)
    names.push_back(intent_name(intent));
  return {{"type", "object"},
          {"properties",
           {{"in_scope", {{"type", "boolean"}}},
            {"intent", {{"type", "string"}, {"enum", std::move(names)}}},
            {"wants_multiple_new_layers", {{"type", "boolean"}}}}},
          {"required", {"in_scope", "intent", "wants_multiple_new_layers"}},
          {"additionalProperties", false}};
}

// The ids must not be empty, or the enum would allow no value; pick_skills returns before that.
// The array itself has no lower limit, so [] remains a valid answer for "none fits".
core::Json skill_picker_response_schema(const std::vector<std::string>& skill_ids) {
  return {{"type", "object"},
          {"properties",
           {{"skill_ids",
             {{"type", "array"}, {"items", {{"type", "string"}, {"enum", string_list(skill_ids)}}}}}}},
          {"required", {"skill_ids"}},
          {"additionalProperties", false}};
}

}  // namespace pipeline
