#include "app/application.h"

int main() { zorv::app::run(); }
