/*
 * Hands the command line to quarnel::app::main and returns its exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return quarnel::app::main(argc, argv); }
