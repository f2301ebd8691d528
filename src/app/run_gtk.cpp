#include "app/application.h"

namespace zorv::app {

void run(int argc, const char* const* argv, shell::WindowObserver* observer) {
  // Lives as long as the process: the window's exit ends the process from
  // inside the event loop.
  static Application* application = new Application();
  shell::run(application->commands(), *application, shell::parse_launch_options(argc, argv), observer);
}

}  // namespace zorv::app
