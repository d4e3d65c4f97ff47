#include "lumbrel/overlay_main.h"

int main(int argc, char** argv) { return pellora::lumbrel::overlay_main(argc, argv); }
