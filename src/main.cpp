#include "startup.h"

int main(int argc, char** argv) { return quill::run_program(argc, argv); }
