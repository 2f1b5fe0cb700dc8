#include "cmd/dellwyn-remote/dellwynremote.h"

int main(int argc, char** argv) { return dellwynremote::Main(argc, argv); }
