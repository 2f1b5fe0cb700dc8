#include "cmd/tsy-remote/tsyremote.h"

int main() { return tsyremote::Main(); }
