#include "collab/suggest_routes.hpp"

namespace collab {

void mount_suggest_routes(http::Router&, std::shared_ptr<llm::LlmClient>) {}

}  // namespace collab
