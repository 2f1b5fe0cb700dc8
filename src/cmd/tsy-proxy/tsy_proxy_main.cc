#include "cmd/tsy-proxy/tsyproxy.h"

int main() { return tsyproxy::Main(); }
