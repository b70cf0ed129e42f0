#include "app/service_routes.hpp"

#include "audio/audio_routes.hpp"
#include "hotkeys/hotkey_routes.hpp"
#include "jobs/jobs_routes.hpp"
#include "llm/llm_routes.hpp"
#include "watch/watch_routes.hpp"

namespace app {

void mount_service_routes(http::Router& router) {
  // Groups in mounting order; each group's header says what it serves.
  audio::mount_audio_routes(router);
  llm::mount_llm_config_routes(router);
  jobs::mount_jobs_routes(router);
  hotkeys::mount_hotkey_settings_routes(router);
  hotkeys::mount_hotkey_action_routes(router);
  hotkeys::mount_hotkey_global_routes(router);
  watch::mount_watch_routes(router);
  llm::mount_health_routes(router);
}

}  // namespace app
