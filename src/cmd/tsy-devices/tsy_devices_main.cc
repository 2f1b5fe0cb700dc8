#include "cmd/tsy-devices/tsydevices.h"

int main(int argc, char** argv) { return tsydevices::Main(argc, argv); }
