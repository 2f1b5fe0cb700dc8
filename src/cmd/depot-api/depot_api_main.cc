#include "cmd/depot-api/depotapi.h"

int main(int argc, char** argv) { return depotapi::Main(argc, argv); }
