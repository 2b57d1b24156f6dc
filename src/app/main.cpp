/*
 * Hands the command line to `run_program`, whose result becomes the exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) {
    return talvoro::run_program(argc, argv);
}
