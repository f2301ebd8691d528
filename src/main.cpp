#include "shell/run.h"

int main() { zorv::shell::run(); }
