// vesk: keeps local folders copied into an OpenStack Swift cluster.
#include "vesk/cli/entry.h"

int main(int argc, char** argv) { return vesk::VeskMain(argc, argv); }
