/*
 * Hands the command line to run_program, whose result becomes the exit status.
 */
#include "program.hpp"

int main(int argc, char** argv) {
    return korvane::gui::run_program(argc, argv);
}
