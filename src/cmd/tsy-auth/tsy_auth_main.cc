#include "cmd/tsy-auth/tsyauth.h"

int main(int argc, char** argv) { return tsyauth::Main(argc, argv); }
