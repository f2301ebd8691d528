#include "app/application.h"

int main(int argc, char** argv) { zorv::app::run(argc, argv); }
