/*
 * Sends a session digest to a model and filters the answer into a list of MIDI-edit suggestions; a
 * second call turns such a list into one chat sentence. Both calls go through send_for_text and
 * differ in prompt, token limit, call kind and reasoning level. They fail differently:
 * call_suggest lets a missing key or failing client call throw but answers unusable text with an
 * empty array, while call_suggest_message turns exceptions into a fixed fallback sentence. To
 * capture both calls under one interaction id, a caller creates it first with
 * new_suggest_interaction_id and passes it to each.
 */
#include "collab/suggest.hpp"

#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "llm/extraction.hpp"
#include "llm/providers.hpp"
#include "llm/settings.hpp"

namespace collab {

// The kind and editPlan.type values named here are the ones is_accepted lets through. A value
// added to the prompt alone would be requested and then dropped by the filter.
const std::string SUGGEST_SYSTEM_PROMPT =
    "You are a professional music producer assistant.\n"
    "Analyse the Ableton Live session digest and return proactive MIDI-edit suggestions.\n"
    "\n"
    "Return ONLY valid JSON: {\"suggestions\": [...]}\n"
    "\n"
    "Each suggestion must follow this schema:\n"
    "{\n"
    "  \"kind\": \"pattern\" | \"harmony\",\n"
    "  \"title\": string,\n"
    "  \"rationale\": string,\n"
    "  \"locationLabel\": string,\n"
    "  \"target\": {\n"
    "    \"trackIndices\": number[],\n"
    "    \"clipIds\": string[],\n"
    "    \"barRange\": [number, number] | null,\n"
    "    \"sectionName\": string | null\n"
    "  },\n"
    "  \"editPlan\": { ... }\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- kind must be \"pattern\" or \"harmony\" only \u2014 never \"mix\".\n"
    "- editPlan.type must be \"midi_rewrite\" (fields: clipId, barRange, instructions) or "
    "\"midi_rewrite_multi\" (fields: clips:[{clipId,barRange}], instructions).\n"
    "- sectionName must be null or exactly one of the section names in setSummary.sections.\n"
    "- Reference clips only by their id from the digest \u2014 never by name or index.\n"
    "- Return at most 5 high-impact suggestions.\n"
    "- Do not emit mix_param edit plans.";

// The word limit and closing phrase are only requested of the model; call_suggest_message trims
// the answer and checks neither.
const std::string SUGGEST_MESSAGE_PROMPT =
    "You are a music producer collaborator speaking directly to a producer who has gone quiet. Write ONE "
    "short sentence (max 20 words) that mentions a specific musical observation from the suggestions \u2014 "
    "a location, an energy quality, something that sounds unfinished or interesting. End with: 'Click "
    "Suggestions to see them.' Never use lists. Never say 'you have N suggestions'. Sound like a "
    "thoughtful human collaborator, not a notification.";

namespace {

constexpr std::size_t RAW_TEXT_LOG_CHARS = 200;

// The type test comes first because get_ref throws on a JSON value that is not a string. Matching
// is exact, so "Pattern" does not match "pattern".
bool is_one_of(const core::Json& value, std::initializer_list<std::string_view> choices) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  for (std::string_view choice : choices)
    if (text == choice) return true;
  return false;
}

// Checks just the two fields that decide what sort of edit this is. {"kind": "harmony",
// "editPlan": {"type": "midi_rewrite"}} passes without a title or target, whereas kind "mix" is
// refused whatever its plan.
bool is_accepted(const core::Json& item) {
  if (!item.is_object()) return false;
  const auto kind = item.find("kind");
  if (kind == item.end() || !is_one_of(*kind, {"pattern", "harmony"})) return false;
  const auto plan = item.find("editPlan");
  if (plan == item.end() || !plan->is_object()) return false;
  const auto type = plan->find("type");
  return type != plan->end() && is_one_of(*type, {"midi_rewrite", "midi_rewrite_multi"});
}

// The member's value, or "" when it is absent or null.
core::Json member_or_empty(const core::Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return "";
  return *found;
}

// Returns {"interaction_id": id} in proxy mode when there is an id.
std::optional<core::Json> capture_for(const std::optional<std::string>& interaction_id) {
  // An empty id counts as no id, and outside proxy mode even an id the caller supplied is left out
  // of the call.
  if (!llm::is_proxy_mode() || !interaction_id || interaction_id->empty()) return std::nullopt;
  return core::Json{{"interaction_id", *interaction_id}};
}

// Returns the key a call under `provider` sends ("" when it sends none), or
// nothing when it needs one and none resolves.
std::optional<std::string> call_key(llm::LlmProvider provider) {
  if (!llm::provider_keys_needed(provider)) return std::string();
  std::string key = llm::resolve_provider_key(llm::ApiKeyRole::response);
  // An unresolved key must become nullopt here, since an empty string already tells the caller to
  // go ahead without a key.
  return key.empty() ? std::nullopt : std::optional(std::move(key));
}

// Holds references to the system text and interaction id, so both must outlive the call. The user
// text is owned, which lets callers move a freshly built string in.
struct SuggestCall {
  const std::string& system_text;
  std::string user_text;
  long max_tokens;
  llm::LlmCallKind call_kind;
  llm::ReasoningLevel reasoning_level;  // formats with budgeted reasoning run without it
  const std::optional<std::string>& interaction_id;
};

// Sends `call` under `provider` and returns the answer's text.
std::string send_for_text(llm::LlmClient& client, llm::LlmProvider provider, const std::string& key,
                          const SuggestCall& call) {
  return client
      .call(llm::ModelCall{.kind = call.call_kind,
                           .role = llm::ModelRole::semantic,
                           .api_key = key,
                           .provider = provider,
                           .system_text = call.system_text,
                           .layout = llm::PromptLayout::plain_messages,
                           .user_text = call.user_text,
                           .max_output_tokens = call.max_tokens,
                           .reasoning_level = call.reasoning_level,
                           .skip_budgeted_reasoning = true,
                           .capture = capture_for(call.interaction_id)})
      .text;
}

}  // namespace

// Capture is optional: a failure to make an id is logged and yields nothing, so the suggestion
// request still runs.
std::optional<std::string> new_suggest_interaction_id() {
  if (!llm::is_proxy_mode()) return std::nullopt;
  try {
    return core::uuid4();
  } catch (...) {
    core::log_warning("[suggest] conversation capture setup failed; continuing without capture: {}",
                      core::failure_message(std::current_exception()));
    return std::nullopt;
  }
}

core::Json call_suggest(llm::LlmClient& client, const core::Json& digest, llm::ReasoningLevel reasoning_level,
                        std::optional<std::string> interaction_id) {
  const llm::LlmProvider provider = llm::resolve_provider();
  std::string digest_text = core::spaced_json(digest);
  // An id made here stays local to this call because the parameter is a copy; the caller does not
  // get it back.
  if (!interaction_id) interaction_id = new_suggest_interaction_id();
  const std::optional<std::string> key = call_key(provider);
  if (!key)
    throw std::runtime_error(llm::uses_anthropic_api(provider) ? "ANTHROPIC_RESPONSE_KEY not set"
                                                               : "OPENAI_RESPONSE_KEY not set");
  const std::string text = send_for_text(client, provider, *key,
                                         {.system_text = SUGGEST_SYSTEM_PROMPT,
                                          .user_text = std::move(digest_text),
                                          .max_tokens = SUGGEST_MAX_OUTPUT_TOKENS,
                                          .call_kind = llm::LlmCallKind::suggest,
                                          .reasoning_level = reasoning_level,
                                          .interaction_id = interaction_id});

  const std::optional<core::Json> parsed = llm::extract_json_object_from_text(text);
  // Unparseable text is logged as a bounded excerpt and reported as an empty array, so the caller
  // cannot tell it from an answer without suggestions.
  if (!parsed) {
    core::log_warning("[suggest] LLM returned no parseable JSON; raw: {}",
                      core::utf8_prefix(text, RAW_TEXT_LOG_CHARS));
    return core::Json::array();
  }
  const auto suggestions = parsed->find("suggestions");
  return suggestions == parsed->end() ? core::Json::array() : detail::accepted_suggestions(*suggestions);
}

std::string call_suggest_message(llm::LlmClient& client, const core::Json& suggestions,
                                 const std::optional<std::string>& interaction_id) {
  try {
    // Built inside the try block so that a failure while summarising also ends in the fallback
    // sentence.
    std::string summary = detail::suggestion_summary(suggestions);
    const llm::LlmProvider provider = llm::resolve_provider();
    const std::optional<std::string> key = call_key(provider);
    // A missing key is not an error here, unlike in call_suggest: the fallback is returned without
    // a log line.
    if (!key) return std::string(SUGGEST_FALLBACK_MESSAGE);
    return core::trim(send_for_text(client, provider, *key,
                                    {.system_text = SUGGEST_MESSAGE_PROMPT,
                                     .user_text = std::move(summary),
                                     .max_tokens = SUGGEST_MESSAGE_MAX_OUTPUT_TOKENS,
                                     .call_kind = llm::LlmCallKind::suggest_message,
                                     .reasoning_level = llm::ReasoningLevel::none,
                                     .interaction_id = interaction_id}));
  } catch (...) {
    core::log_record(core::LogLevel::warning, "[suggest] Message generation failed, using fallback",
                     std::current_exception());
    return std::string(SUGGEST_FALLBACK_MESSAGE);
  }
}

// Keeps accepted items unchanged and in the model's order; a value that is not an array gives an
// empty array.
core::Json detail::accepted_suggestions(const core::Json& suggestions) {
  core::Json accepted = core::Json::array();
  if (!suggestions.is_array()) return accepted;
  for (const core::Json& item : suggestions) {
    if (!is_accepted(item)) continue;
    accepted.push_back(item);
    // Counted after appending, so refused items use up none of the limit: a "mix" item followed by
    // two valid ones still yields both.
    if (accepted.size() == MAX_SUGGESTIONS) break;
  }
  return accepted;
}

// Reduces the list to titles and locations for the message prompt. An item {"title": "Add fill"}
// becomes {"title": "Add fill", "location": ""}, and a value that is not an array gives an empty
// list.
std::string detail::suggestion_summary(const core::Json& suggestions) {
  core::Json summary = core::Json::array();
  if (suggestions.is_array()) {
    for (const core::Json& item : suggestions) {
      if (summary.size() == SUGGEST_MESSAGE_SUMMARY_COUNT) break;
      const core::Json empty = core::Json::object();
      // An item that is not an object is read as an empty one, so it still takes a place in the
      // summary, with both texts empty. The named local keeps the reference valid while the
      // members are read.
      const core::Json& source = item.is_object() ? item : empty;
      summary.push_back({{"title", member_or_empty(source, "title")},
                         {"location", member_or_empty(source, "locationLabel")}});
    }
  }
  return core::spaced_json(summary);
}

}  // namespace collab
