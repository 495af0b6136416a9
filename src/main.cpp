// Process entry of vantreld.
#include "service/startup/startup.h"

int main(int argc, char** argv) { return vantreld::Main(argc, argv); }
