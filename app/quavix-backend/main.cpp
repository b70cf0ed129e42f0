// quavix-backend: the local HTTP service the desktop front end starts.
#include "app/service.hpp"

int main() {
  return app::run_service();
}
