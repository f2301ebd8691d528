#include "app/application.h"

namespace zorv::app {

void run(shell::WindowObserver* observer) {
  // Lives as long as the process: the window's exit ends the process from
  // inside the event loop.
  static Application* application = new Application();
  shell::run(application->commands(), *application, observer);
}

}  // namespace zorv::app
