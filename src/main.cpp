/*
 * Hands the arguments to velmora::main and exits with its result.
 */
#include "host/host.hpp"

int main(int argc, char** argv) { return velmora::main(argc, argv); }
