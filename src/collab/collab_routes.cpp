#include "collab/collab_routes.hpp"

namespace collab {

void mount_collab_routes(http::Router&, jobs::JobRunner&, const jobs::DemoHooks&, std::shared_ptr<llm::LlmClient>) {}

}  // namespace collab
