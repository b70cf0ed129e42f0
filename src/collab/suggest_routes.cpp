/*
 * Answers the suggestion route with up to two model calls in sequence: one for the ideas and, when
 * the body asks for it, one for the sentence announcing them. Both carry the same interaction id.
 * A rate limit on the first call becomes an ordinary empty answer, while its other failures leave
 * the handler; a failed second call costs only the message.
 */
#include "collab/suggest_routes.hpp"

#include <exception>

#include "collab/suggest.hpp"
#include "core/logging.hpp"
#include "llm/errors.hpp"

namespace collab {
namespace {

using core::Json;
using http::Field;

// suggest() reads all three fields without checking them, so it relies on this model to demand the
// digest and fill in the other two.
const http::ModelPtr SUGGEST_REQUEST = http::Model::make({
    Field::object("digest").required(),
    Field::string("reasoning_level")
        .default_to(std::string(llm::reasoning_level_name(SUGGEST_DEFAULT_REASONING_LEVEL))),
    Field::boolean("include_message").default_to(false),
});

// The digest's `hash` as the request line shows it: "?" when it has none.
std::string digest_hash_label(const Json& digest) {
  const auto hash = digest.find("hash");
  if (hash == digest.end() || hash->is_null()) return "?";
  // A hash that is not a string is logged as JSON text (42 as 42), since get<std::string>() would
  // throw and fail the request over a log line.
  return hash->is_string() ? hash->get<std::string>() : core::compact_json(*hash);
}

Json suggest_answer(Json suggestions, std::string message) {
  return {{"suggestions", std::move(suggestions)}, {"message", std::move(message)}};
}

// Runs on the call lane: both model calls block.
Json suggest(llm::LlmClient& client, const Json& body) {
  const Json& digest = body["digest"];
  core::log_info("[suggest] request digest_hash={}", digest_hash_label(digest));
  // Made here because an id that call_suggest made for itself would not reach the announcement
  // call.
  const std::optional<std::string> interaction_id = new_suggest_interaction_id();
  Json suggestions;
  try {
    // Any text is taken: one that names no level asks for none.
    suggestions =
        call_suggest(client, digest, llm::parse_reasoning_level(body["reasoning_level"].get<std::string>()),
                     interaction_id);
  } catch (...) {
    if (!llm::find_rate_limit(std::current_exception())) throw;
    core::log_info("[suggest] rate limited; returning no suggestions");
    return suggest_answer(Json::array(), "");
  }
  std::string message;
  // An empty list is never announced: the second call is skipped and the message stays "".
  if (body["include_message"].get<bool>() && !suggestions.empty()) {
    try {
      message = call_suggest_message(client, suggestions, interaction_id);
    } catch (...) {
      core::log_record(core::LogLevel::warning, "[suggest] Message generation failed at route level",
                       std::current_exception());
    }
  }
  return suggest_answer(std::move(suggestions), std::move(message));
}

}  // namespace

void mount_suggest_routes(http::Router& router, llm::LlmClient& client) {
  router.add(
      "POST", "/ai/suggest", http::TokenCheck::bearer, http::Execution::call,
      [&client](http::RequestContext& ctx) { return http::Response::json(suggest(client, ctx.body)); },
      SUGGEST_REQUEST);
}

}  // namespace collab
