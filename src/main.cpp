/*
 * Hands the command line to run_program; if that returns, the exit status is 0.
 */
#include "startup.h"

int main(int argc, char** argv) { quill::run_program(argc, argv); }
