#include "gantrel/program.h"

int main(int argc, char** argv) { return pellora::gantrel::gantrel_main(argc, argv); }
