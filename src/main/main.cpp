#include "main/dispatch.h"

int main(int argc, char** argv) { pellora::entry::dispatch_start_role(argc, argv); }
